// InlineDecodeText on any header text. Byte 1 picks the target set (any of the 108), byte 2
// bit 0 the converter path (iconv or the own tables).
#include "fuzz/fuzz_support.h"
#include "mime/charset.h"
#include "mime/inline_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  const auto to = static_cast<qvx::TMimeChar>(qvx::fuzz::TakeByte(input) % qvx::MimeCharCount);
  qvx::IconvDisabled = (qvx::fuzz::TakeByte(input) & 1) != 0;
  (void)qvx::InlineDecodeText(input, to);
  return 0;
}
