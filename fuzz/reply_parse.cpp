// The reply parser's pure pieces on any bytes, without a connection: the input is split into
// lines at LF and each goes through the enhanced-code and reply-code parsers and the end test;
// the lines together make one EHLO reply for the capability list.
#include "smtp/reply_parse.h"

#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  qvx::TStringList reply;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    reply.Add(std::string(line));

    const qvx::TEnhancedCode code = qvx::ParseEnhancedCode(line);
    QVX_FUZZ_CHECK(code.Class >= 0 && code.Class <= 9);
    QVX_FUZZ_CHECK(code.Class != 0 || (code.Subject == 0 && code.Detail == 0));
    QVX_FUZZ_CHECK(code.Subject >= -99 && code.Subject <= 999);
    QVX_FUZZ_CHECK(code.Detail >= -99 && code.Detail <= 999);
    const std::int32_t replyCode = qvx::ParseReplyCode(line);
    QVX_FUZZ_CHECK(replyCode >= -99 && replyCode <= 999);
    QVX_FUZZ_CHECK(line.size() >= 3 || replyCode == 0);
    QVX_FUZZ_CHECK(qvx::EndsReply(line) == (line.find('-') != 3));
  }
  const qvx::TStringList caps = qvx::CapabilityLines(reply);
  QVX_FUZZ_CHECK(caps.Count() == (reply.Empty() ? 0 : reply.Count() - 1));
  for (std::size_t i = 0; i < caps.Count(); ++i)
    QVX_FUZZ_CHECK(caps[i] == (reply[i + 1].size() > 4 ? reply[i + 1].substr(4) : std::string()));
  return 0;
}
