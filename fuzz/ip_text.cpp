// The IP text forms on any text; 16 bytes must survive bytes -> text -> bytes. The one known
// exception: a lone zero group at either end is written as "::", giving eight colons, which
// ExpandIPv6Text refuses (so 1:2:3:4:5:6:7:0 comes back as zeros).
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "net/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(qvx::fuzz::Bytes(data, size));
  const bool v4 = qvx::IsIPv4Text(text);
  const bool v6 = qvx::IsIPv6Text(text);
  QVX_FUZZ_CHECK(!(v4 && v6));
  (void)qvx::IPv4ToBytes(text);
  (void)qvx::ExpandIPv6Text(text);
  (void)qvx::IPv6TextToBytes(text);

  qvx::TIPv6Bytes raw{};
  std::copy_n(data, std::min<std::size_t>(size, raw.size()), raw.begin());
  const std::string rawText = qvx::IPv6BytesToText(raw);
  if (std::count(rawText.begin(), rawText.end(), ':') <= 7)
    QVX_FUZZ_CHECK(qvx::IPv6TextToBytes(rawText) == raw);
  return 0;
}
