// The header writer on any typed text: byte 1 picks the text's set, byte 2 the set of
// EncodeWords. Whatever the text, every encoded word has at most 75 characters, the header
// forms are printable 7-bit, and no folded line exceeds 998 characters; a UTF-8 text of whole
// characters reads back as it was.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mime/charset.h"
#include "mime/inline_encoding.h"
#include "mime/mimepart.h"

namespace {

bool Printable7Bit(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

void CheckWords(std::string_view words) {
  QVX_FUZZ_CHECK(Printable7Bit(words));
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(start, end - start);
    if (word.substr(0, 2) == "=?") QVX_FUZZ_CHECK(word.size() <= 75);
    start = end + 1;
  }
}

bool WholeUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (n == 0 || i + n > text.size() || (n == 2 && c < 0xC2)) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    const unsigned c1 = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return false;
    if (n == 4 && ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90))) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvx;
  std::string_view input = fuzz::Bytes(data, size);
  static constexpr TMimeChar kSources[] = {UTF_8, CP1250, ISO_8859_1, KOI8_R};
  static constexpr TMimeChar kTargets[] = {UTF_8,  ISO_8859_2, ISO_2022_JP, EUC_KR,
                                           GB2312, KOI8_U,     UTF_7,       SHIFT_JIS};
  const TMimeChar from = kSources[fuzz::TakeByte(input) % 4];
  const TMimeChar to = kTargets[fuzz::TakeByte(input) % 8];
  // Sets of several bytes per character convert each word on its own: keep those texts short.
  if (input.size() > 2048 ||
      (to != UTF_8 && to != ISO_8859_2 && to != KOI8_U && input.size() > 256))
    return 0;

  CheckWords(EncodeWords(input, from, to));
  const std::string text = InlineEncodeText(input, from);
  CheckWords(text);
  std::vector<std::string> folded;
  TMimePart::FoldHeaderLine("Subject: " + text, 78, folded);
  for (const std::string& line : folded) QVX_FUZZ_CHECK(line.size() <= 998);
  CheckWords(InlineEncodeFreeText(input, from));
  QVX_FUZZ_CHECK(Printable7Bit(EncodeHeaderParameter("name", input, from)));
  (void)InlineEncodeAddressList(input, from);

  // Nothing typed in UTF-8 is lost: the words read back as the text.
  if (from == UTF_8 && WholeUtf8(input)) {
    QVX_FUZZ_CHECK(InlineDecodeText(text, UTF_8) == std::string(input) ||
                   text == std::string(input));
  }
  return 0;
}
