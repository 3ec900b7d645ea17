// ParseMailDateTime on any date header value (lenient: it must always give a usable value),
// ParseZoneText on its first token, and the parsed value written back as a mail date.
#include <cmath>
#include <string>

#include "codec/maildate.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  const qvx::TDateTime value = qvx::ParseMailDateTime(input);
  QVX_FUZZ_CHECK(std::isfinite(value.Value));
  (void)qvx::MailDateTime(value);

  int minutes = 0;
  (void)qvx::ParseZoneText(input.substr(0, input.find(' ')), minutes);
  return 0;
}
