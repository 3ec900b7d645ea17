#pragma once

#include <string>
#include <string_view>

namespace qvx {

// The domain part of a new mail's Message-ID: the sender's domain (what follows the last "@" of
// SenderAddress(sender), a domain that is not ASCII as its A-labels), else `ehloName` when it is
// a full domain name (two or more labels of letters, digits and hyphens, the last one not all
// digits), else this machine's host name, else "localhost". Whatever is taken is a valid right
// side of a message identifier (a dot-atom or an address literal in brackets); anything else is
// passed over.
std::string MessageIdDomain(std::string_view sender, std::string_view ehloName);

// A new message identifier "<left>@<domain>", without angle brackets (TMessHeader::MessageID):
// the time in microseconds, the process id, a process-wide counter and eight random bytes, in
// hexadecimal and joined by dots, so no two messages share one, not even from two processes
// started in the same microsecond.
std::string NewMessageId(std::string_view domain);

}  // namespace qvx
