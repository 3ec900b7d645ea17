// TranscodeText between any two of the 108 sets: byte 1 the source, byte 2 the target, byte 3
// bit 0 substitution and bit 1 the own tables instead of iconv; byte 4 picks BestCharset
// candidates for the same text.
#include "fuzz/fuzz_support.h"
#include "mime/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvx;
  std::string_view input = fuzz::Bytes(data, size);
  const auto from = static_cast<TMimeChar>(fuzz::TakeByte(input) % MimeCharCount);
  const auto to = static_cast<TMimeChar>(fuzz::TakeByte(input) % MimeCharCount);
  const std::uint8_t options = fuzz::TakeByte(input);
  IconvDisabled = (options & 2) != 0;
  const std::string out = TranscodeText(input, from, to, (options & 1) != 0);
  if (from == to) QVX_FUZZ_CHECK(out == input);

  static constexpr TMimeChar kCandidates[] = {ISO_8859_1, ISO_8859_2, CP1250, KOI8_R,
                                              UTF_8,      UTF_7,      CP852,  SHIFT_JIS};
  const std::uint8_t pick = fuzz::TakeByte(input);
  TMimeCharSet candidates;
  for (unsigned i = 0; i < 8; ++i) {
    if ((pick >> i) & 1u) candidates.Include(kCandidates[i]);
  }
  (void)BestCharset(input, from, candidates);
  return 0;
}
