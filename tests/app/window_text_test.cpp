// What the window shows of a hostile server's words, without a window: the details dialog's text
// and the hint strip hold no control character (but the dialog's own line ends), no C1 character
// and no byte outside whole UTF-8 characters, whatever bytes the server sent; they show as
// visible escapes.

#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "app/window_run.h"
#include "app_test_env.h"
#include "codec/safe_text.h"
#include "tests/support/fake_smtp_server.h"

namespace qvx {
namespace {

TEST(AppWindowText, HostileServerTextIsShownEscaped) {
  static const char kHex[] = "0123456789abcdef";
  std::string every;
  for (int b = 0; b < 256; ++b)
    if (b != '\r' && b != '\n') every += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
  test::FakeSmtpServer server("S= 554-mx.test \\x1b]0;PWNED-TITLE\\x07 " + every +
                              "\\r\\n\nS: 554 go away\nsilence\n");
  testing::TTempDir dir;
  TSettingsValues fields;
  fields.Host = "127.0.0.1";
  fields.Port = server.PortText();
  fields.From = "from@example.test";
  fields.To = "to@example.test";
  TRunCancel cancel;
  const TWindowRunOutcome outcome = RunForWindow(
      fields, dir.File("Setting.txt"), cancel, nullptr,
      {"tick \"FullSSL\"", "untick \"FullSSL\"", "tick \"AutoTSL\"", "trust it", "name it"});
  ASSERT_TRUE(outcome.Run.Composed) << outcome.Run.Error;
  std::size_t pos = 0;
  while (pos < outcome.Details.size()) {
    const std::size_t end = std::min(outcome.Details.find("\r\n", pos), outcome.Details.size());
    const std::string line = outcome.Details.substr(pos, end - pos);
    EXPECT_EQ(TerminalSafe(line), line);
    pos = end + 2;
  }
  EXPECT_NE(outcome.Details.find("S: 554-mx.test \\x1b]0;PWNED-TITLE\\x07 \\x00\\x01"),
            std::string::npos)
      << outcome.Details;
  EXPECT_EQ(TerminalSafe(outcome.Strip), outcome.Strip);
  EXPECT_NE(outcome.Strip.find("(\"554-mx.test \\x1b]0;PWNED-TITLE\\x07 \\x00\\x01"),
            std::string::npos)
      << outcome.Strip;
}

}  // namespace
}  // namespace qvx
