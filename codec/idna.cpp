/*
 * Converts the non-ASCII domain of a mail address through libidn2. AddressToAscii splits at the
 * last "@" and passes the domain to DomainToAscii, which calls the library only when IsAsciiText
 * finds a high byte.
 */
#include "codec/idna.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace qvx {

bool IsAsciiText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string DomainToAscii(std::string_view domain, std::string* refused) {
  if (refused != nullptr) refused->clear();
  if (IsAsciiText(domain)) return std::string(domain);
  // The library reads up to a zero byte, which a string_view does not guarantee, hence the copy.
  const std::string input(domain);
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Owned before the result is tested, so both returns below free the buffer with the library's
  // own function.
  const std::unique_ptr<char, void (*)(void*)> owned(output, idn2_free);
  if (rc != IDN2_OK || output == nullptr) {
    if (refused != nullptr) *refused = idn2_strerror(rc);
    return input;
  }
  return output;
}

std::string AddressToAscii(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || IsAsciiText(address.substr(at + 1)))
    return std::string(address);
  return std::string(address.substr(0, at + 1)) + DomainToAscii(address.substr(at + 1));
}

}  // namespace qvx
