/*
 * Checks the lookup of enhanced status codes such as 5.7.8 against expected texts.
 * RegistryStatusLine() takes class, subject and detail and puts the numbers before the text, while
 * RegistryStatusText() takes subject and detail alone and returns just the text.
 */
#include "smtp/status_registry.h"

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(StatusRegistry, CodesOutsideThePaneTable) {
  struct Row {
    int cls, subject, detail;
    const char* line;
  };
  // An unknown detail gives no line at all, not even the numbers: 5.7.30 has a text, 5.7.31 does
  // not. Class 4 is looked up like class 5, but 3 and 0 give nothing.
  const Row rows[] = {
      {.cls = 5, .subject = 7, .detail = 8, .line = "5.7.8 Authentication credentials invalid"},
      {.cls = 5, .subject = 7, .detail = 9, .line = "5.7.9 Authentication mechanism is too weak"},
      {.cls = 5,
       .subject = 7,
       .detail = 11,
       .line = "5.7.11 Encryption required for requested authentication mechanism"},
      {.cls = 5, .subject = 7, .detail = 13, .line = "5.7.13 User Account Disabled"},
      {.cls = 5, .subject = 7, .detail = 14, .line = "5.7.14 Trust relationship required"},
      {.cls = 5, .subject = 7, .detail = 25, .line = "5.7.25 Reverse DNS validation failed"},
      {.cls = 5, .subject = 7, .detail = 30, .line = "5.7.30 REQUIRETLS support required"},
      {.cls = 4, .subject = 7, .detail = 0, .line = "4.7.0 Other or undefined security status"},
      {.cls = 5, .subject = 1, .detail = 10, .line = "5.1.10 Recipient address has null MX"},
      {.cls = 2, .subject = 0, .detail = 0, .line = "2.0.0 Other undefined Status"},
      // Not registered, or no class: nothing to say.
      {.cls = 5, .subject = 7, .detail = 31, .line = ""},
      {.cls = 5, .subject = 8, .detail = 0, .line = ""},
      {.cls = 3, .subject = 7, .detail = 1, .line = ""},
      {.cls = 0, .subject = 0, .detail = 0, .line = ""},
      {.cls = 5, .subject = -1, .detail = 0, .line = ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(RegistryStatusLine(r.cls, r.subject, r.detail), r.line);
  }
  // No class is passed, as the text belongs to subject and detail.
  EXPECT_EQ(RegistryStatusText(7, 8), "Authentication credentials invalid");
  EXPECT_EQ(RegistryStatusText(7, 31), "");
}

}  // namespace
}  // namespace qvx
