// Base64Decode on any bytes; encoding the input and decoding it back must give it unchanged,
// and the block and portable encoders must agree.
#include "codec/transfer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::string decoded = qvx::Base64Decode(input);
  QVX_FUZZ_CHECK(decoded.size() <= input.size() / 4 * 3 + 2);

  const std::string encoded = qvx::Base64Encode(input);
  QVX_FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
  QVX_FUZZ_CHECK(encoded == qvx::Base64EncodePortable(input));
  QVX_FUZZ_CHECK(qvx::Base64Decode(encoded) == input);
  // Line breaks and other non-digits between the digits are skipped.
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  QVX_FUZZ_CHECK(qvx::Base64Decode(wrapped) == input);
  return 0;
}
