// The window's run on its worker, without a window: what a cancel leaves on the wire, and what the
// window shows of a hostile server's words (the details dialog's text and the hint strip hold no
// control character but the dialog's own line ends, no C1 character and no byte outside whole
// UTF-8 characters, whatever the server sent: they show as visible escapes).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/window_run.h"
#include "app_test_env.h"
#include "codec/safe_text.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;

const THintActions kActions{"tick \"FullSSL\"",    "untick \"FullSSL\"", "tick \"AutoTSL\"",
                            "trust its authority", "name the computer",  ""};

TSettingsValues Fields(const FakeSmtpServer& server) {
  TSettingsValues f;
  f.Host = "127.0.0.1";
  f.Port = server.PortText();
  f.From = "from@example.test";
  f.To = "to@example.test";
  return f;
}

// Cancelled while the message goes out (the attachment makes it several sends): the rest of it,
// its final "." and QUIT never go; the pane holds the time and "Cancelled".
TEST(AppRunCancel, CancelDuringTheMessageLeavesItWithoutItsEnd) {
  test::TTempDir dir;
  const std::string path = dir.File("Setting.txt");
  TSettingsValues saved;
  saved.Body = std::string(400 * 1024, 'b');  // the attachment: some 550 KB of Base64
  SaveSettings(path, saved);
  // The accepting script up to DATA's 354; then it only reads what comes.
  const std::string accepting = test::kAcceptOneMail;
  FakeSmtpServer server(accepting.substr(0, accepting.find("data\n")) + "silence\n");
  TRunCancel cancel;
  std::vector<std::string> stages;
  const TWindowRunOutcome outcome = RunForWindow(
      Fields(server), path, cancel,
      [&](const std::string& text) {
        stages.push_back(text);
        if (text.rfind("Sending the message: ", 0) == 0 && text != "Sending the message: 0 %")
          cancel.Cancel();
      },
      kActions);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(outcome.Cancelled);
  ASSERT_EQ(outcome.Run.PaneLines.size(), 2u);
  EXPECT_EQ(outcome.Run.PaneLines[1], "Cancelled");
  EXPECT_EQ(outcome.Strip, "");
  const std::string received = server.Received();
  EXPECT_NE(received.find("DATA\r\n"), std::string::npos);
  EXPECT_EQ(received.find("\r\n.\r\n"), std::string::npos) << "the message was ended";
  EXPECT_EQ(received.find("QUIT"), std::string::npos);
  EXPECT_LT(received.size(), 500u * 1024) << "the message went on after the cancel";
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages.front(), "Connecting to 127.0.0.1:" + server.PortText() + "\u2026");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Sending the message: 0 %"), stages.end());
}

// A cancel that comes before the connection: no connection is made at all.
TEST(AppRunCancel, CancelBeforeTheConnectionMakesNone) {
  test::TTempDir dir;
  FakeSmtpServer server("S: 220 fake.test ESMTP\nsilence\n");
  TRunCancel cancel;
  cancel.Cancel();
  const TWindowRunOutcome outcome =
      RunForWindow(Fields(server), dir.File("Setting.txt"), cancel, nullptr, kActions);
  EXPECT_TRUE(outcome.Cancelled);
  EXPECT_EQ(outcome.Run.PaneLines.back(), "Cancelled");
  EXPECT_FALSE(server.Connected());
}

TEST(AppWindowText, HostileServerTextIsShownEscaped) {
  static const char kHex[] = "0123456789abcdef";
  std::string every;
  for (int b = 0; b < 256; ++b)
    if (b != '\r' && b != '\n') every += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
  test::FakeSmtpServer server("S= 554-mx.test \\x1b]0;PWNED-TITLE\\x07 " + every +
                              "\\r\\n\nS: 554 go away\nsilence\n");
  test::TTempDir dir;
  TRunCancel cancel;
  const TWindowRunOutcome outcome =
      RunForWindow(Fields(server), dir.File("Setting.txt"), cancel, nullptr, kActions);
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
