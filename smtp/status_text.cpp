#include "smtp/status_text.h"

#include <array>
#include <string_view>

namespace qvx {

namespace {

struct StatusRow {
  std::string_view key;
  std::string_view text;
};

// RFC 3463 subjects and details; the wording is what users see in the report.
constexpr std::array<StatusRow, 49> kStatusRows{{
    {"0.0", "Other undefined Status"},
    {"1.0", "Other address status"},
    {"1.1", "Bad destination mailbox address"},
    {"1.2", "Bad destination system address"},
    {"1.3", "Bad destination mailbox address syntax"},
    {"1.4", "Destination mailbox address ambiguous"},
    {"1.5", "Destination mailbox address valid"},
    {"1.6", "Mailbox has moved"},
    {"1.7", "Bad sender's mailbox address syntax"},
    {"1.8", "Bad sender's system address"},
    {"2.0", "Other or undefined mailbox status"},
    {"2.1", "Mailbox disabled, not accepting messages"},
    {"2.2", "Mailbox full"},
    {"2.3", "Message Length exceeds administrative limit"},
    {"2.4", "Mailing list expansion problem"},
    {"3.0", "Other or undefined mail system status"},
    {"3.1", "Mail system full"},
    {"3.2", "System not accepting network messages"},
    {"3.3", "System not capable of selected features"},
    {"3.4", "Message too big for system"},
    {"3.5", "System incorrectly configured"},
    {"4.0", "Other or undefined network or routing status"},
    {"4.1", "No answer from host"},
    {"4.2", "Bad connection"},
    {"4.3", "Routing server failure"},
    {"4.4", "Unable to route"},
    {"4.5", "Network congestion"},
    {"4.6", "Routing loop detected"},
    {"4.7", "Delivery time expired"},
    {"5.0", "Other or undefined protocol status"},
    {"5.1", "Invalid command"},
    {"5.2", "Syntax error"},
    {"5.3", "Too many recipients"},
    {"5.4", "Invalid command arguments"},
    {"5.5", "Wrong protocol version"},
    {"6.0", "Other or undefined media error"},
    {"6.1", "Media not supported"},
    {"6.2", "Conversion required and prohibited"},
    {"6.3", "Conversion required but not supported"},
    {"6.4", "Conversion with loss performed"},
    {"6.5", "Conversion failed"},
    {"7.0", "Other or undefined security status"},
    {"7.1", "Delivery not authorized, message refused"},
    {"7.2", "Mailing list expansion prohibited"},
    {"7.3", "Security conversion required but not possible"},
    {"7.4", "Security features not supported"},
    {"7.5", "Cryptographic failure"},
    {"7.6", "Cryptographic algorithm not supported"},
    {"7.7", "Message integrity failure"},
}};

}  // namespace

std::string EnhancedStatusText(std::int32_t EnhCode1, std::int32_t EnhCode2,
                               std::int32_t EnhCode3) {
  std::string result;
  switch (EnhCode1) {
    case 2:
      result = "Success-";
      break;
    case 4:
      result = "Persistent Transient Failure-";
      break;
    case 5:
      result = "Permanent Failure-";
      break;
    default:
      result =
          "?"
          "?"
          "?-";
      break;  // split: "??-" is a trigraph
  }
  const std::string key = std::to_string(EnhCode2) + "." + std::to_string(EnhCode3);
  for (const StatusRow& row : kStatusRows) {
    if (row.key == key) {
      result += row.text;
      break;
    }
  }
  return result;
}

}  // namespace qvx
