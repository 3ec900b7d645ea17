/*
 * Reads a mailbox URL into its parts, writes such parts back as a URL, and turns a UTF-8 mailbox
 * name into modified UTF-7. The parser cuts the raw text at its separators first and
 * percent-decodes the user and the folder afterwards, so an escaped separator stays part of a
 * name. The writer escapes the characters that would split a user or folder name on the next
 * reading. The functions share no state, and the parser reports through its returned message,
 * where an empty string means success.
 */
#include "imap/mailbox_url.h"

#include <cstdint>
#include <vector>

#include "codec/safe_text.h"
#include "codec/strutil.h"

namespace qvx {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a "%" not followed by two hex digits.
bool PercentDecoded(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" the index 0 + 2 reaches the size 2, so
    // decoding stops. `out` then still holds what came before the escape, so a caller must go by
    // the result.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
      return false;
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return true;
}

// Works on bytes, so "é" (C3 A9) becomes "%C3%A9". `keep` names the extra characters that have no
// separating role where the text will stand.
std::string PercentEncoded(std::string_view text, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 below instead of negative
    // ones.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("-._~").find(c) != std::string_view::npos ||
                       keep.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The UTF-16 code units of `utf8`; a byte that starts no valid sequence counts as Latin-1.
std::vector<std::uint16_t> Utf16Units(std::string_view utf8) {
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = Utf8SequenceLength(utf8, i);
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = lead;
    if (n > 1) {
      // The mask drops the length marker of the lead byte: 0x1f for two bytes, 0x0f for three,
      // 0x07 for four. For C3 A9 this leaves 3, and (3 << 6) | 0x29 gives 0xE9.
      cp = lead & (0x7f >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    }
    // A length of 0 must still move on by one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
    if (cp >= 0x10000) {
      // Code points past 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // D83D and DE00.
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace

std::string ModifiedUtf7(std::string_view utf8) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  const std::vector<std::uint16_t> units = Utf16Units(utf8);
  std::string out;
  for (std::size_t i = 0; i < units.size();) {
    if (units[i] >= 0x20 && units[i] <= 0x7e) {
      out += static_cast<char>(units[i]);
      // "&" opens an encoded run, so a literal one is written as "&-".
      if (units[i] == '&') out += '-';
      ++i;
      continue;
    }
    // A run of characters outside printable ASCII, as Base64 of its big-endian UTF-16 bytes
    // without padding ("," for "/").
    std::uint32_t bits = 0;
    int count = 0;
    out += '&';
    for (; i < units.size() && (units[i] < 0x20 || units[i] > 0x7e); ++i) {
      bits = (bits << 16) | units[i];
      count += 16;
      // At most 4 bits are left over from one unit to the next, so the 20 bits needed at once fit
      // in `bits`; older bits shifted out at the top have already been written.
      while (count >= 6) {
        count -= 6;
        out += kAlphabet[(bits >> count) & 0x3f];
      }
    }
    // Fills the last group with zero bits on the right. For "é" (00E9) the loop writes "A" and "O"
    // and leaves the 4 bits 1001; shifted by 2 they are 36, "k", so the whole run is "&AOk-".
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
    out += '-';
  }
  return out;
}

std::string ParseMailboxUrl(std::string_view text, TMailboxUrl& url) {
  // Clears values from an earlier call. After a refusal `url` may hold the parts read up to that
  // point, so it is meaningful only when the result is empty.
  url = TMailboxUrl{};
  if (HasLineBreakOrNul(text)) return "the URL holds a line break or a zero byte";
  std::string_view rest;
  // Only the scheme is compared without regard to case; the rest is cut from `text` itself, so
  // user and folder keep their case.
  const std::string lower = UpperAscii(text.substr(0, 8));
  if (lower.rfind("IMAPS://", 0) == 0) {
    url.Tls = true;
    rest = text.substr(8);
  } else if (lower.rfind("IMAP://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return "expected imap://[USER@]HOST[:PORT][/FOLDER] or imaps://...";
  }
  if (rest.find('?') != std::string_view::npos) return "a mailbox URL takes no query (\"?\")";
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The last "@" separates the host, so "a@b@host" gives the user "a@b". An "@" in the folder does
  // not count, because the authority ends at the first "/".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Tested before decoding: a raw ":" would start a password, while "%3A" is a colon within the
    // user name.
    if (user.find(':') != std::string_view::npos)
      return "no password in the URL: it would show in the process list (read it from standard "
             "input)";
    if (user.find(';') != std::string_view::npos)
      return "no \";AUTH=\" in the URL: the login mechanism is chosen by what the server offers";
    if (!PercentDecoded(user, url.User))
      return "a \"%\" in the user name is not followed by two hex digits";
    if (url.User.empty()) return "the user name before \"@\" is empty";
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "an IPv6 address lacks its \"]\"";
    // For "[::1]:993" `close` is 4, so the host is "::1" and `after` is ":993".
    url.Host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return "text after the IPv6 address's \"]\"";
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return "the port after \":\" is empty";
  } else {
    // The first colon ends the host, so an address such as "2001:db8::1" without brackets leaves
    // "db8::1" as the port and is refused below.
    const std::size_t colon = authority.find(':');
    url.Host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return "the port after \":\" is empty";
    }
  }
  if (url.Host.empty()) return "no host";
  if (!port.empty()) {
    unsigned long number = 0;
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return "the port must be 1 to 65535";
    for (const char c : port) number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number == 0 || number > 65535) return "the port must be 1 to 65535";
    // Written back from the number, which drops leading zeros: "00143" is stored as "143".
    url.Port = std::to_string(number);
  } else {
    url.Port = url.Tls ? "993" : "143";
  }
  if (path.find(';') != std::string_view::npos)
    return "a mailbox URL here names a folder only (no \";UIDVALIDITY=\" and the like)";
  std::string folder;
  if (!PercentDecoded(path, folder))
    return "a \"%\" in the folder is not followed by two hex digits";
  // Checked again after decoding, since "%0A" passes the check on the raw text.
  if (HasLineBreakOrNul(folder)) return "the folder holds a line break or a zero byte";
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // With no path, or one of slashes alone, the default INBOX stays; "Archive/" gives "Archive".
  if (!folder.empty()) url.Folder = folder;
  return "";
}

std::string MailboxUrlText(const TMailboxUrl& url) {
  std::string text = url.Tls ? "imaps://" : "imap://";
  // ":", "@", "/" and ";" are missing from the kept set because they would end the user name or be
  // refused when read back.
  if (!url.User.empty()) text += PercentEncoded(url.User, "!$&'()*+,=") + "@";
  text += url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  // After the first "/" a ":" or "@" separates nothing and can stay readable, but "?" and ";" are
  // escaped because the parser refuses them raw.
  text += ":" + url.Port + "/" + PercentEncoded(url.Folder, "/!$&'()*+,=:@");
  return text;
}

}  // namespace qvx
