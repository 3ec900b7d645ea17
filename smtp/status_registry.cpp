/*
 * Turns the numbers of an SMTP enhanced status code into a title by binary search in a table fixed
 * at compile time. Both public functions go through the same lookup: one hands back the title as a
 * view, the other checks the class first and then joins code and title into a new string. An empty
 * title is the signal for an unknown pair, so each row needs a non-empty one. The search is right
 * only while the rows stay in order, and a compile-time check stops the build when they do not.
 */
#include "smtp/status_registry.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qvx {

namespace {

struct RegistryRow {
  std::int32_t subject;
  std::int32_t detail;
  std::string_view title;
};

// Sorted by subject, then detail, so that a lookup is a binary search.
constexpr std::array<RegistryRow, 80> kRegistry{{
    {0, 0, "Other undefined Status"},
    {1, 0, "Other address status"},
    {1, 1, "Bad destination mailbox address"},
    {1, 2, "Bad destination system address"},
    {1, 3, "Bad destination mailbox address syntax"},
    {1, 4, "Destination mailbox address ambiguous"},
    {1, 5, "Destination address valid"},
    {1, 6, "Destination mailbox has moved, No forwarding address"},
    {1, 7, "Bad sender's mailbox address syntax"},
    {1, 8, "Bad sender's system address"},
    {1, 9, "Message relayed to non-compliant mailer"},
    {1, 10, "Recipient address has null MX"},
    {2, 0, "Other or undefined mailbox status"},
    {2, 1, "Mailbox disabled, not accepting messages"},
    {2, 2, "Mailbox full"},
    {2, 3, "Message length exceeds administrative limit"},
    {2, 4, "Mailing list expansion problem"},
    {3, 0, "Other or undefined mail system status"},
    {3, 1, "Mail system full"},
    {3, 2, "System not accepting network messages"},
    {3, 3, "System not capable of selected features"},
    {3, 4, "Message too big for system"},
    {3, 5, "System incorrectly configured"},
    {3, 6, "Requested priority was changed"},
    {4, 0, "Other or undefined network or routing status"},
    {4, 1, "No answer from host"},
    {4, 2, "Bad connection"},
    {4, 3, "Directory server failure"},
    {4, 4, "Unable to route"},
    {4, 5, "Mail system congestion"},
    {4, 6, "Routing loop detected"},
    {4, 7, "Delivery time expired"},
    {5, 0, "Other or undefined protocol status"},
    {5, 1, "Invalid command"},
    {5, 2, "Syntax error"},
    {5, 3, "Too many recipients"},
    {5, 4, "Invalid command arguments"},
    {5, 5, "Wrong protocol version"},
    {5, 6, "Authentication Exchange line is too long"},
    {6, 0, "Other or undefined media error"},
    {6, 1, "Media not supported"},
    {6, 2, "Conversion required and prohibited"},
    {6, 3, "Conversion required but not supported"},
    {6, 4, "Conversion with loss performed"},
    {6, 5, "Conversion Failed"},
    {6, 6, "Message content not available"},
    {6, 7, "Non-ASCII addresses not permitted for that sender/recipient"},
    {6, 8, "UTF-8 string reply is required, but not permitted by the SMTP client"},
    {6, 9,
     "UTF-8 header message cannot be transferred to one or more recipients, so the message "
     "must be rejected"},
    {7, 0, "Other or undefined security status"},
    {7, 1, "Delivery not authorized, message refused"},
    {7, 2, "Mailing list expansion prohibited"},
    {7, 3, "Security conversion required but not possible"},
    {7, 4, "Security features not supported"},
    {7, 5, "Cryptographic failure"},
    {7, 6, "Cryptographic algorithm not supported"},
    {7, 7, "Message integrity failure"},
    {7, 8, "Authentication credentials invalid"},
    {7, 9, "Authentication mechanism is too weak"},
    {7, 10, "Encryption Needed"},
    {7, 11, "Encryption required for requested authentication mechanism"},
    {7, 12, "A password transition is needed"},
    {7, 13, "User Account Disabled"},
    {7, 14, "Trust relationship required"},
    {7, 15, "Priority Level is too low"},
    {7, 16, "Message is too big for the specified priority"},
    {7, 17, "Mailbox owner has changed"},
    {7, 18, "Domain owner has changed"},
    {7, 19, "RRVS test cannot be completed"},
    {7, 20, "No passing DKIM signature found"},
    {7, 21, "No acceptable DKIM signature found"},
    {7, 22, "No valid author-matched DKIM signature found"},
    {7, 23, "SPF validation failed"},
    {7, 24, "SPF validation error"},
    {7, 25, "Reverse DNS validation failed"},
    {7, 26, "Multiple authentication checks failed"},
    {7, 27, "Sender address has null MX"},
    {7, 28, "Mail flood detected"},
    {7, 29, "ARC validation failure"},
    {7, 30, "REQUIRETLS support required"},
}};

// Compares each row with the one before it as a (subject, detail) pair. The test is >=, so a
// duplicate pair fails as well as a misplaced one. It also catches an array size larger than the
// number of rows: the spare rows would be {0, 0, ""}, which cannot follow {7, 30}.
constexpr bool Sorted() {
  for (std::size_t i = 1; i < kRegistry.size(); ++i)
    if (std::pair(kRegistry[i - 1].subject, kRegistry[i - 1].detail) >=
        std::pair(kRegistry[i].subject, kRegistry[i].detail))
      return false;
  return true;
}
static_assert(Sorted(), "the lookup is a binary search");

// The lower bound is the first row not below the key, which need not be the key itself. For 7.8 it
// is the wanted row; for 2.9 it is {3, 0}, and for 8.0 it is the end.
std::string_view Find(std::int32_t subject, std::int32_t detail) {
  const auto less = [](const RegistryRow& row, std::pair<std::int32_t, std::int32_t> key) {
    return std::pair(row.subject, row.detail) < key;
  };
  const auto it =
      std::lower_bound(kRegistry.begin(), kRegistry.end(), std::pair(subject, detail), less);
  // The end check must come first, since the end iterator must not be read. The two comparisons
  // then reject a mere neighbour, such as {3, 0} found for 2.9.
  if (it != kRegistry.end() && it->subject == subject && it->detail == detail) return it->title;
  return {};
}

}  // namespace

std::string_view RegistryStatusText(std::int32_t EnhCode2, std::int32_t EnhCode3) {
  return Find(EnhCode2, EnhCode3);
}

std::string RegistryStatusLine(std::int32_t EnhCode1, std::int32_t EnhCode2,
                               std::int32_t EnhCode3) {
  // The class is not part of the table, so it is tested here: 3.7.8 gives an empty line although
  // 7.8 has a row.
  if (EnhCode1 != 2 && EnhCode1 != 4 && EnhCode1 != 5) return {};
  const std::string_view title = Find(EnhCode2, EnhCode3);
  // Without this an unknown pair would give a bare code with a trailing space, such as "5.9.9 ".
  if (title.empty()) return {};
  return std::to_string(EnhCode1) + "." + std::to_string(EnhCode2) + "." +
         std::to_string(EnhCode3) + " " + std::string(title);
}

}  // namespace qvx
