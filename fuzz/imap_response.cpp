// The IMAP response reader and parser on any bytes, without a connection. Byte 1 picks the
// size of the pieces the input is fed in (1..64 bytes, or all at once) and whether the bounds
// are small enough to be broken often; the rest is the server's side of a session. Every
// response taken out must account for its bytes, and the parse of each must keep its promises; a
// tagged response starts the count again, as a new command does.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "imap/response_parse.h"
#include "imap/response_reader.h"

namespace {

// Parses one response and checks it; true for a tagged one (it ends a command).
bool CheckParse(const qvx::TImapRawResponse& raw) {
  const qvx::TImapResponse r = qvx::ParseImapResponse(raw);
  QVX_FUZZ_CHECK((r.Kind == qvx::IK_Tagged) == !r.Tag.empty());
  QVX_FUZZ_CHECK(r.Kind != qvx::IK_Continuation || r.Status == qvx::IS_None);
  QVX_FUZZ_CHECK(r.Malformed == !r.Problem.empty());
  for (const std::string& capability : r.Capabilities)
    QVX_FUZZ_CHECK(!capability.empty() && capability.find(' ') == std::string::npos &&
                   std::none_of(capability.begin(), capability.end(),
                                [](char c) { return c >= 'a' && c <= 'z'; }));
  for (const std::uint32_t uid : r.Search) QVX_FUZZ_CHECK(uid != 0);
  QVX_FUZZ_CHECK(!r.Malformed || r.Search.empty());
  QVX_FUZZ_CHECK(r.List.Delimiter.size() <= 1);
  // A header is a literal or quoted string of the response: never longer than its bytes.
  QVX_FUZZ_CHECK(r.Fetch.Header.size() <= raw.WireBytes);
  QVX_FUZZ_CHECK(r.Fetch.Body.size() <= raw.WireBytes);
  (void)qvx::CodeNumbers(r.CodeArgs);
  return r.Kind == qvx::IK_Tagged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::uint8_t options = qvx::fuzz::TakeByte(input);
  const std::size_t piece = (options & 0x3f) == 0 ? input.size() + 1 : (options & 0x3f);
  qvx::TImapLimits limits;
  if (options & 0x40) {
    limits.MaxLine = 64;
    limits.MaxLiteral = 32;
    limits.MaxResponse = 256;
    limits.MaxResponses = 8;
  }
  qvx::TImapResponseReader reader(limits);
  std::size_t fed = 0;
  std::size_t taken = 0;
  qvx::TImapRawResponse raw;
  while (!input.empty() && !reader.Broken()) {
    const std::string_view part = input.substr(0, piece);
    input.remove_prefix(part.size());
    reader.Feed(part);
    fed += part.size();
    qvx::TImapReadState state;
    while ((state = reader.Next(raw)) == qvx::IRS_Response) {
      QVX_FUZZ_CHECK(raw.Lines.size() == raw.Literals.size() + 1);
      QVX_FUZZ_CHECK(raw.WireBytes <= limits.MaxResponse);
      for (const std::string& line : raw.Lines) {
        QVX_FUZZ_CHECK(line.size() <= limits.MaxLine);
        QVX_FUZZ_CHECK(line.find('\n') == std::string::npos);
      }
      for (const std::string& literal : raw.Literals)
        QVX_FUZZ_CHECK(literal.size() <= limits.MaxLiteral);
      QVX_FUZZ_CHECK(reader.Count() <= limits.MaxResponses);
      taken += raw.WireBytes;
      // A tagged response ends a command: the count starts again, as the client's does.
      if (CheckParse(raw)) reader.ResetCount();
    }
    QVX_FUZZ_CHECK(state == qvx::IRS_Broken || taken + reader.Buffered() == fed);
    if (state == qvx::IRS_Broken) QVX_FUZZ_CHECK(!reader.Limit().empty());
  }
  (void)reader.Pending(256);
  return 0;
}
