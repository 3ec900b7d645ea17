#pragma once

// Internationalised domain names: a domain that is not ASCII goes out as its A-labels, so that
// resolving it and sending it in a command needs nothing of the server (IDNA 2008, libidn2).

#include <string>
#include <string_view>

namespace qvx {

// True when every byte is below 0x80.
bool IsAsciiText(std::string_view text);

// The domain, UTF-8, with each label that is not ASCII as its A-label ("bücher.example" ->
// "xn--bcher-kva.example"; UTS #46 mapping, non-transitional, as browsers and curl do). An
// ASCII domain comes back as it is. A domain that is no valid UTF-8 or that IDNA refuses comes
// back as it is too, and `refused` (when given) gets libidn2's reason; it is empty otherwise.
std::string DomainToAscii(std::string_view domain, std::string* refused = nullptr);

// A bare address, UTF-8, with its domain (after the last "@") through DomainToAscii; the local
// part stays as it is. The same text back when it holds no "@" or is ASCII.
std::string AddressToAscii(std::string_view address);

}  // namespace qvx
