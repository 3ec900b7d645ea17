#pragma once

#include <string>
#include <string_view>

namespace qvx {

// A mailbox named the way RFC 5092 writes it: imap://[USER@]HOST[:PORT][/FOLDER], or imaps://
// for TLS from the first byte. USER and FOLDER are percent-encoded UTF-8 ("%40" for an "@" in a
// user name); an IPv6 address is written in brackets.
struct TMailboxUrl {
  bool Tls = false;  // imaps: TLS from the first byte; imap: STARTTLS
  std::string User;  // decoded; empty when the URL names none
  std::string Host;  // without the brackets of an IPv6 address
  std::string Port;  // "143" / "993" when left out
  // Decoded UTF-8; INBOX when left out.
  std::string Folder = "INBOX";
};

// Reads `text` into `url`; empty when it is one, else why not ("the port must be 1 to 65535").
// Refused: another scheme, a password or ";AUTH=" in the user part (passwords never go on the
// command line), a query, ";" parameters after the folder, a bad "%" escape, and CR, LF or NUL
// anywhere, also escaped.
std::string ParseMailboxUrl(std::string_view text, TMailboxUrl& url);

// The URL again, for a person to read: "imaps://alice%40example.com@mx.example:993/INBOX".
std::string MailboxUrlText(const TMailboxUrl& url);

// A mailbox name as IMAP4rev1 servers take it (RFC 3501 section 5.1.3, modified UTF-7): printable
// ASCII stays ("&" becomes "&-"), anything else goes as "&" + modified Base64 of its UTF-16 + "-".
// Invalid UTF-8 is taken byte by byte as Latin-1.
std::string ModifiedUtf7(std::string_view utf8);

}  // namespace qvx
