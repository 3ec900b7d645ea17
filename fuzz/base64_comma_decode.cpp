// Base64CommaDecode on any bytes, and the round trip through Base64CommaEncode.
#include "codec/transfer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::string decoded = qvx::Base64CommaDecode(input);
  // A started group of four counts as whole: 5 input bytes allow at most (5 + 3) / 4 * 3 = 6
  // decoded.
  QVX_FUZZ_CHECK(decoded.size() <= (input.size() + 3) / 4 * 3);

  // The same bytes now serve as raw data, so the exact round trip below must hold for any input,
  // even an empty one.
  const std::string encoded = qvx::Base64CommaEncode(input);
  QVX_FUZZ_CHECK(encoded == qvx::Base64EncodePortable(input, true));
  QVX_FUZZ_CHECK(encoded.find('/') == std::string::npos);
  QVX_FUZZ_CHECK(qvx::Base64CommaDecode(encoded) == input);
  return 0;
}
