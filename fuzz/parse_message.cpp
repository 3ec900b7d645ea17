// ParseMessage on any mail text: header, nested multiparts, embedded messages. The part tree
// must stay within the nesting guard.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "mime/mimemess.h"

namespace {

std::int32_t Depth(const qvx::TMimePart& part) {
  std::int32_t deepest = part.SubLevel;
  for (std::size_t i = 0; i < part.SubPartCount(); ++i) {
    const qvx::TMimePart* sub = part.SubPartAt(i);
    QVX_FUZZ_CHECK(sub != nullptr && sub->SubLevel == part.SubLevel + 1);
    const std::int32_t d = Depth(*sub);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvx::TMimeMess message;
  message.Lines() = qvx::TStringList::FromText(qvx::fuzz::Bytes(data, size));
  message.ParseMessage();
  QVX_FUZZ_CHECK(Depth(message.MessagePart()) <= qvx::TMimePart::kHardSubLevelLimit);
  return 0;
}
