#include "dispatch/recipients.h"

#include "codec/idna.h"
#include "codec/strutil.h"
#include "mime/inline_encoding.h"

namespace qvx {

std::vector<std::string> SplitRecipients(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (char c : field)
    if (c != '\'' && c != '"') text += c;
  // With the quotes gone a quote-aware cut at ";" is a plain one, done here in one pass.
  std::vector<std::string> addresses;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string address = ExtractMailAddress(TrimBlanks(item));
    if (!IsAsciiText(address)) address = OutgoingAddress(address, SystemCharset());
    if (!address.empty()) addresses.push_back(std::move(address));
  }
  return addresses;
}

}  // namespace qvx
