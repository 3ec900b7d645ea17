/*
 * Builds message identifiers in two independent steps: choosing the right side, then composing a
 * unique left side in front of it. The choice runs from the sender's domain through the EHLO name
 * and the host name to a fixed word, and a candidate counts only if it passes a syntax check. The
 * composing step appends the domain it is given unchecked, so callers must pass a valid one.
 */
#include "mime/message_id.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

#include "codec/strutil.h"
#include "mime/inline_encoding.h"

namespace qvx {

namespace {

bool IsAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// RFC 5322 dot-atom-text: runs of atext joined by single dots.
bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Reading text[i + 1] stays in range because a dot in last place was already refused above.
    if (c == '.' ? text[i + 1] == '.' : !IsAtext(c)) return false;
  }
  return true;
}

// "[" printable ASCII other than "[", "]" and "\" "]": an address literal.
bool IsLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  for (const char ch : text.substr(1, text.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

bool IsFullDomainName(std::string_view name) {
  std::size_t labels = 0;
  bool lastAllDigits = true;
  std::size_t start = 0;
  // With <= the empty label after a trailing dot is still seen, so "a.b." is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    lastAllDigits = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    ++labels;
    start = end + 1;
  }
  return labels >= 2 && !lastAllDigits;
}

}  // namespace

std::string MessageIdDomain(std::string_view sender, std::string_view ehloName) {
  // A domain that is not ASCII stands as its A-labels, as it does in the address.
  const std::string address = OutgoingAddress(SenderAddress(sender), SystemCharset());
  // The last "@" is taken because a quoted local part may hold one too.
  if (const std::size_t at = address.rfind('@'); at != std::string::npos) {
    const std::string domain = TrimBlanks(std::string_view(address).substr(at + 1));
    if (IsDotAtom(domain) || IsLiteral(domain)) return domain;
  }
  if (IsFullDomainName(ehloName)) return std::string(ehloName);
  char host[256] = {};
  // A single label is enough here, unlike for the EHLO name. The zeroed array and the length less
  // one keep the name terminated even when it is cut.
  if (::gethostname(host, sizeof host - 1) == 0 && IsDotAtom(host)) return host;
  return "localhost";
}

std::string NewMessageId(std::string_view domain) {
  static std::atomic<std::uint32_t> counter{0};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::random_device random;
  const std::uint64_t noise = (std::uint64_t{random()} << 32) ^ random();
  // The longest result is 16 + 16 + 8 + 16 hex digits with three dots, 59 characters and the
  // terminator, so 80 bytes suffice.
  char left[80];
  std::snprintf(left, sizeof left, "%llx.%lx.%x.%016llx", static_cast<unsigned long long>(micros),
                static_cast<unsigned long>(::getpid()), static_cast<unsigned>(++counter),
                static_cast<unsigned long long>(noise));
  return std::string(left) + "@" + std::string(domain);
}

}  // namespace qvx
