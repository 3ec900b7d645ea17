// The error challenge a server sends for a refused bearer token: any bytes, after Base64
// decoding, go to the JSON reader. Deep nesting must be refused, not recursed into without end;
// an input that is no object leaves every member empty.
#include <string>

#include "fuzz/fuzz_support.h"
#include "smtp/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  const qvx::TOAuthError error = qvx::ParseOAuthError(input);
  if (!error.Valid) {
    QVX_FUZZ_CHECK(error.Status.empty() && error.Scope.empty() && error.Schemes.empty() &&
                   error.Configuration.empty());
  }
  // A member's text is never longer than the input it came from (escapes only shrink, \u
  // escapes at most keep their six bytes as three).
  QVX_FUZZ_CHECK(error.Status.size() <= size && error.Scope.size() <= size);
  return 0;
}
