#pragma once

// The two SASL forms that carry an OAuth 2.0 bearer token, and the error a server sends back
// instead of accepting one.

#include <string>
#include <string_view>

namespace qvx {

// OAUTHBEARER (RFC 7628) initial client response, before Base64:
//   "n,a=<user>," ^A "host=<host>" ^A "port=<port>" ^A "auth=Bearer <token>" ^A ^A
// The authorization identity is left out when `user` is empty; "," and "=" in it are written
// "=2C" and "=3D". Host and port are left out when empty.
std::string OAuthBearerResponse(std::string_view user, std::string_view host, std::string_view port,
                                std::string_view token);

// XOAUTH2 initial client response, before Base64: "user=<user>" ^A "auth=Bearer <token>" ^A ^A.
std::string XOAuth2Response(std::string_view user, std::string_view token);

// A token that fits the exchange: printable ASCII without spaces (RFC 6750 "b64token" and the
// usual JSON-web-token characters), at most 16 KiB.
bool TokenFitsExchange(std::string_view token);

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
