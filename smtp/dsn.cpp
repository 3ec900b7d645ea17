// Delivery status notifications (RFC 3461): xtext, the ENVID of a mail, and the capability
// check the DSN and PIPELINING keywords share.
#include "codec/strutil.h"
#include "smtp/smtpsend.h"

namespace qvx {

bool CapabilityLineOffers(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size() || UpperAscii(line.substr(0, keyword.size())) != keyword)
    return false;
  return line.size() == keyword.size() || line[keyword.size()] == ' ';
}

std::string XtextEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < '!' || u > '~' || c == '+' || c == '=') {
      out += '+';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string DsnEnvelopeIdFor(std::string_view messageId) {
  if (messageId.starts_with('<')) messageId.remove_prefix(1);
  if (messageId.ends_with('>')) messageId.remove_suffix(1);
  constexpr std::size_t kMost = 100;  // RFC 3461 section 4.4
  std::string envid = XtextEncoded(messageId);
  if (envid.size() > kMost) {
    std::size_t cut = kMost;
    // An escape is 3 characters: cut before one that would not fit whole.
    for (std::size_t back = 1; back <= 2; ++back)
      if (envid[kMost - back] == '+') cut = kMost - back;
    envid.resize(cut);
  }
  return envid;
}

}  // namespace qvx
