/*
 * Builds the first client message of three SASL mechanisms as raw bytes. Each builder lists its
 * pieces as views and lets Joined copy them into one string. TokenFitsExchange is a separate check
 * that no builder here calls, so the caller has to run it before passing a token on.
 */
#include "codec/sasl.h"

#include <initializer_list>

namespace qvx {

namespace {

constexpr char kFieldEnd = '\x01';
constexpr std::size_t kMaxToken = 16 * 1024;

// The pieces joined into one string sized once, so no shorter copy of the secret is freed on
// the way.
std::string Joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

// The authorization identity of a GS2 header (RFC 5801): "," and "=" escaped.
std::string Gs2Name(std::string_view name) {
  // One pass over the input, so the "=" of an inserted "=2C" is not escaped again: "a,b" becomes
  // "a=2Cb".
  std::string out;
  for (const char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PlainResponse(std::string_view user, std::string_view password) {
  // An array with an explicit length, because a view made from the literal "\0" would stop at the
  // zero byte and be empty.
  const char nul[] = {'\0'};
  return Joined({std::string_view(nul, 1), user, std::string_view(nul, 1), password});
}

std::string OAuthBearerResponse(std::string_view user, std::string_view host, std::string_view port,
                                std::string_view token) {
  // These strings must be named locals, since Joined receives only views of them. They hold user,
  // host and port but not the token. With an empty user the header becomes "n,,".
  const std::string identity = user.empty() ? std::string() : "a=" + Gs2Name(user);
  const std::string hostField =
      host.empty() ? std::string() : "host=" + std::string(host) + kFieldEnd;
  const std::string portField =
      port.empty() ? std::string() : "port=" + std::string(port) + kFieldEnd;
  // One array serves twice: its first byte ends the header, both bytes end the message.
  const char end[] = {kFieldEnd, kFieldEnd};
  return Joined({"n,", identity, ",", std::string_view(end, 1), hostField, portField,
                 "auth=Bearer ", token, std::string_view(end, 2)});
}

std::string XOAuth2Response(std::string_view user, std::string_view token) {
  const char end[] = {kFieldEnd, kFieldEnd};
  return Joined(
      {"user=", user, std::string_view(end, 1), "auth=Bearer ", token, std::string_view(end, 2)});
}

bool TokenFitsExchange(std::string_view token) {
  if (token.empty() || token.size() > kMaxToken) return false;
  for (const char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace qvx
