/*
 * Runs SplitRecipients over a table of recipient fields and compares the whole list each time, so
 * the order and number of addresses count as well as their text.
 */
#include "dispatch/recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvx::test {
namespace {

struct TSplitCase {
  const char* name;
  std::string field;
  std::vector<std::string> addresses;
};

// In the quoted ";" row the quotes go first, leaving a;b <c@x>; the split gives "a" and "b <c@x>",
// and the bracket cut turns the second into c@x.
TEST(SplitRecipients, Cases) {
  const TSplitCase cases[] = {
      {"empty", "", {}},
      {"only separators", ";;;", {}},
      {"one", "a@x", {"a@x"}},
      {"\";\" separates, blanks trimmed", " a@x ;\tb@x; ", {"a@x", "b@x"}},
      {"\",\" does not separate", "c@x, d@x", {"c@x, d@x"}},
      {"empty items skipped", "a@x;;b@x;", {"a@x", "b@x"}},
      {"apostrophes and quotes removed", "o'brien@x;\"q\"@x", {"obrien@x", "q@x"}},
      {"display names dropped", "\"Novak, Jan\" <jan@x>; 'Eva' <eva@x>", {"jan@x", "eva@x"}},
      // The quotes go before the cut, so a ";" once inside them separates.
      {"a quoted \";\" separates", "\"a;b\" <c@x>", {"a", "c@x"}},
      {"angle brackets only", "<bcc@x>", {"bcc@x"}},
  };
  for (const TSplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitRecipients(c.field), c.addresses);
  }
}

}  // namespace
}  // namespace qvx::test
