// The quote-aware helpers of header values: FetchQuoted, UnquoteText and HeaderParameter.
// Byte 1 picks the delimiter and quote; the parameter name runs up to the first LF.
#include <string>

#include "codec/strutil.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  static constexpr std::string_view kDelimiters[] = {";", ",", " ", "; ", "\r\n", "=", "\"", "::"};
  static constexpr std::string_view kQuotes[] = {"\"", "'", "(", "\"\""};
  const std::uint8_t pick = qvx::fuzz::TakeByte(input);
  const std::string_view delimiter = kDelimiters[pick & 7];
  const std::string_view quote = kQuotes[(pick >> 3) & 3];

  // The items with their delimiters put back are the text again (a final delimiter leaves no
  // item behind it), and each cut makes progress.
  std::string rest(input), joined;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t before = rest.size();
    const std::string item = qvx::FetchQuoted(rest, delimiter, quote);
    QVX_FUZZ_CHECK(rest.size() < before);
    if (!first) joined += delimiter;
    joined += item;
    first = false;
  }
  QVX_FUZZ_CHECK(joined == input || joined + std::string(delimiter) == input);

  const char q = quote.front();
  QVX_FUZZ_CHECK(qvx::UnquoteText(qvx::QuoteText(input, q), q) == input);
  (void)qvx::UnquoteText(input, q);

  const std::size_t lf = input.find('\n');
  const std::string_view name = input.substr(0, lf == std::string_view::npos ? 0 : lf);
  const std::string_view value = lf == std::string_view::npos ? input : input.substr(lf + 1);
  (void)qvx::HeaderParameter(value, name);
  (void)qvx::HeaderParameter(value, "charset");
  return 0;
}
