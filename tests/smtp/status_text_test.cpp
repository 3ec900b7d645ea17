#include "smtp/status_text.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

// "??" followed by "-" would be a trigraph; the literals are split where they start.
constexpr const char* kUnknownClass =
    "?"
    "?"
    "?-";

struct StatusCase {
  int c1, c2, c3;
  std::string expected;
};

TEST(EnhancedStatusText, ClassWordAndDescription) {
  const StatusCase cases[] = {
      {0, 0, 0, std::string(kUnknownClass) + "Other undefined Status"},
      {5, 1, 1, "Permanent Failure-Bad destination mailbox address"},
      {4, 2, 2, "Persistent Transient Failure-Mailbox full"},
      {2, 0, 0, "Success-Other undefined Status"},
      {5, 2, 0, "Permanent Failure-Other or undefined mailbox status"},
      {5, 1, 10, "Permanent Failure-"},  // key "1.10" is not in the table
      {3, 7, 1, std::string(kUnknownClass) + "Delivery not authorized, message refused"},
      {5, 1, 7, "Permanent Failure-Bad sender's mailbox address syntax"},
      {4, 4, 7, "Persistent Transient Failure-Delivery time expired"},
      {5, 7, 7, "Permanent Failure-Message integrity failure"},
      {2, 8, 0, "Success-"},
      {-5, 3, 4, std::string(kUnknownClass) + "Message too big for system"},
      {5, 0, 10, "Permanent Failure-"},  // no padding: "0.10" is not "0.1"
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.c1) + "." + std::to_string(c.c2) + "." + std::to_string(c.c3));
    EXPECT_EQ(EnhancedStatusText(c.c1, c.c2, c.c3), c.expected);
  }
}

// Every subject/detail the table knows gives a non-empty description; one step past each
// subject's last detail gives none.
TEST(EnhancedStatusText, TableCoversExactlyTheKnownKeys) {
  const int lastDetail[] = {0, 8, 4, 5, 7, 5, 5, 7};
  const std::string prefix = "Success-";
  int rows = 0;
  for (int subject = 0; subject <= 8; ++subject) {
    for (int detail = 0; detail <= 9; ++detail) {
      const bool known = subject <= 7 && detail <= lastDetail[subject];
      const std::string text = EnhancedStatusText(2, subject, detail);
      SCOPED_TRACE(std::to_string(subject) + "." + std::to_string(detail));
      EXPECT_EQ(text.size() > prefix.size(), known);
      rows += known ? 1 : 0;
    }
  }
  EXPECT_EQ(rows, 49);
}

}  // namespace
}  // namespace qvx
