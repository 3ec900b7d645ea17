// QPDecode on any bytes, and the round trip through both quoted-printable encoders.
#include "codec/transfer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  QVX_FUZZ_CHECK(qvx::QPDecode(input).size() <= input.size());
  QVX_FUZZ_CHECK(qvx::QPDecode(qvx::QPEncode(input)) == input);
  QVX_FUZZ_CHECK(qvx::QPDecode(qvx::QPEncodeSafe(input)) == input);
  return 0;
}
