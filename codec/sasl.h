#pragma once

// The client's first messages of the SASL mechanisms both mail clients speak, before Base64.
// Each result carries a secret: the caller wipes it (WipeSecret) once it is sent.

#include <string>
#include <string_view>

namespace qvx {

// PLAIN (RFC 4616) with an empty authorization identity: NUL user NUL password.
std::string PlainResponse(std::string_view user, std::string_view password);

// OAUTHBEARER (RFC 7628) initial client response:
//   "n,a=<user>," ^A "host=<host>" ^A "port=<port>" ^A "auth=Bearer <token>" ^A ^A
// The authorization identity is left out when `user` is empty; "," and "=" in it are written
// "=2C" and "=3D". Host and port are left out when empty.
std::string OAuthBearerResponse(std::string_view user, std::string_view host, std::string_view port,
                                std::string_view token);

// XOAUTH2 initial client response: "user=<user>" ^A "auth=Bearer <token>" ^A ^A.
std::string XOAuth2Response(std::string_view user, std::string_view token);

// A token that fits the exchange: printable ASCII without spaces (RFC 6750 "b64token" and the
// usual JSON-web-token characters), at most 16 KiB.
bool TokenFitsExchange(std::string_view token);

}  // namespace qvx
