#pragma once

// The error a server sends back instead of accepting an OAuth 2.0 bearer token; the token's
// SASL messages themselves are codec/sasl.h.

#include <string>
#include <string_view>

#include "codec/sasl.h"

namespace qvx {

// The server's error challenge, decoded from its Base64 JSON object:
//   {"status":"invalid_token","scope":"https://mail.example/","openid-configuration":"..."}
// Only string members are read (a number given for "status" is taken as its digits); Valid is
// false when the text is no JSON object.
struct TOAuthError {
  bool Valid = false;
  std::string Status;
  std::string Scope;
  std::string Schemes;
  std::string Configuration;  // "openid-configuration"
};
TOAuthError ParseOAuthError(std::string_view json);

}  // namespace qvx
