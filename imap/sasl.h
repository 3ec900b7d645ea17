#pragma once

#include <string>
#include <string_view>

namespace qvx {

// The client's first message of the SASL mechanisms the IMAP client speaks, before Base64.
// Each result carries a secret: the caller wipes it (WipeSecret) when it is sent.

// PLAIN (RFC 4616) with an empty authorization identity: NUL user NUL password.
std::string SaslPlainMessage(std::string_view user, std::string_view password);

// OAUTHBEARER (RFC 7628 section 3.1): the GS2 header "n,a=<user>," ("," and "=" in the user
// written "=2C" and "=3D"; the identity left out when empty), then ^A-separated key=value
// pairs host, port (each left out when empty) and auth, closed by ^A ^A.
std::string SaslOAuthBearerMessage(std::string_view user, std::string_view host,
                                   std::string_view port, std::string_view token);

// XOAUTH2: "user=<user>" ^A "auth=Bearer <token>" ^A ^A.
std::string SaslXOAuth2Message(std::string_view user, std::string_view token);

// A bearer token the exchange can carry: 1 to 16384 bytes of printable ASCII without space.
bool SaslTokenUsable(std::string_view token);

}  // namespace qvx
