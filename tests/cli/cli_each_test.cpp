// quenvarox-cli --each: eight settings files against three real servers, some accounts failing;
// one summary line each in the order given, the failed ones' pane lines, a JSON array, the
// exit status of the first failing account, and no account's secret or transcript in another's
// output.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/cli/cli_run.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"

namespace qvx::test {
namespace {

struct TAccount {
  int server;  // index of the server; -1: a port nobody listens on
  bool rightPassword;
  int exit;
  const char* stage;  // first failing stage in the summary ("-" when passed)
};

// Account k logs in as user-k with password secret-k-<letters> and sends from acct-k@x: every
// account's marks are its own, so any of them in another account's output is a leak.
const TAccount kAccounts[] = {
    {0, true, 0, "-"}, {0, false, 8, "auth"}, {1, true, 0, "-"}, {-1, true, 3, "connect"},
    {2, true, 0, "-"}, {2, false, 8, "auth"}, {0, true, 0, "-"}, {1, true, 0, "-"},
};
constexpr std::size_t kCount = std::size(kAccounts);

std::string User(std::size_t k) {
  return "user-" + std::to_string(k);
}
std::string Password(std::size_t k) {
  return "secret-" + std::to_string(k) + "-qzxv";
}
std::string From(std::size_t k) {
  return "acct-" + std::to_string(k) + "@x";
}

class CliEach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
    // Each server takes the logins of its own accounts only: one user per server is all the
    // harness knows, so the accounts of a server share its user and differ in the rest.
    for (int s = 0; s < 3; ++s) {
      SmtpdHarness::Options options;
      options.User = "server-" + std::to_string(s);
      options.Password = "pw-of-server-" + std::to_string(s);
      options.RequireAuth = true;
      servers_.push_back(std::make_unique<SmtpdHarness>(options));
    }
    for (std::size_t k = 0; k < kCount; ++k) {
      const TAccount& a = kAccounts[k];
      TSettingsValues v;
      v.Host = "127.0.0.1";
      v.Port = a.server < 0 ? "1" : servers_[a.server]->PortText();
      v.UserName = a.server < 0 ? User(k) : "server-" + std::to_string(a.server);
      v.Password = a.rightPassword && a.server >= 0 ? "pw-of-server-" + std::to_string(a.server)
                                                    : Password(k);
      v.From = From(k);
      v.To = "to-" + std::to_string(k) + "@x";
      v.Subject = "subject-" + std::to_string(k);
      files_.push_back(dir_.File("account" + std::to_string(k) + ".txt"));
      SaveSettings(files_.back(), v);
      passwords_.push_back(v.Password);
    }
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--timeout", "5000", "--jobs", "3", "--plain-auth", "--each"};
    args.insert(args.end(), files_.begin(), files_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The marks of account k that must not show anywhere but in its own part.
  static std::vector<std::string> Marks(std::size_t k) {
    return {From(k), "to-" + std::to_string(k) + "@x"};
  }

  TTempDir dir_{"qvx-each"};
  std::vector<std::unique_ptr<SmtpdHarness>> servers_;
  std::vector<std::string> files_;
  std::vector<std::string> passwords_;
};

// The text from "=== <file> ===" up to the next such heading.
std::string Part(const std::string& text, const std::string& file) {
  const std::string heading = "=== " + file + " ===\n";
  const std::size_t start = text.find(heading);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n=== ", start + heading.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(CliEach, SummaryPaneLinesAndSeparateTranscripts) {
  const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, Args({"--transcript"}));
  EXPECT_EQ(run.Exit, 8) << "the first failing account's status" << run.Out << run.Err;
  const std::vector<std::string> lines = run.Lines();
  ASSERT_GE(lines.size(), kCount) << run.Out;
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(files_[k]);
    const TAccount& a = kAccounts[k];
    const std::string port = a.server < 0 ? "1" : servers_[a.server]->PortText();
    const std::string verdict =
        a.exit == 0 ? "passed" : "failed \\(exit " + std::to_string(a.exit) + "\\)";
    EXPECT_TRUE(std::regex_match(
        lines[k], std::regex(std::regex_replace(files_[k], std::regex("[.]"), "\\.") +
                             "  127\\.0\\.0\\.1:" + port + "  " + verdict + "  " + a.stage +
                             "  \\d+\\.\\d{3} s")))
        << lines[k];
    // The failed accounts' pane lines follow under their headings; the passed ones have none.
    const std::string pane = Part(run.Out, files_[k]);
    EXPECT_EQ(pane.empty(), a.exit == 0) << run.Out;
    if (a.exit == 8) {
      // The server refuses the mail without the login: the pane says so at MAIL FROM.
      EXPECT_NE(pane.find("SMTP ERROR: MailFrom:"), std::string::npos) << pane;
    }

    // Its transcript is in its own part of standard error, and only there.
    const std::string transcript = Part(run.Err, files_[k]);
    if (a.server >= 0) {
      EXPECT_NE(transcript.find("C: MAIL FROM:<" + From(k) + ">"), std::string::npos) << transcript;
    }
    for (std::size_t other = 0; other < kCount; ++other) {
      if (other == k) continue;
      for (const std::string& mark : Marks(other)) {
        EXPECT_EQ(transcript.find(mark), std::string::npos) << mark << " in " << transcript;
        EXPECT_EQ(pane.find(mark), std::string::npos) << mark;
      }
    }
  }
  for (const std::string& password : passwords_)
    EXPECT_EQ((run.Out + run.Err).find(password), std::string::npos) << "a password leaked";
  // The mails reached their own servers: two, two and one.
  const std::size_t expected[] = {2, 2, 1};
  for (int s = 0; s < 3; ++s) {
    const auto messages = servers_[s]->WaitForMessages(expected[s]);
    EXPECT_EQ(messages.size(), expected[s]) << servers_[s]->ServerLog();
    for (const auto& m : messages) EXPECT_EQ(m.Login, "server-" + std::to_string(s));
  }
}

TEST_F(CliEach, JsonArrayAndMonitoring) {
  const TCliOutcome json = RunCliProgram(QVX_CLI_PATH, Args({"--json", "--stop-after", "auth"}));
  EXPECT_EQ(json.Exit, 8) << json.Err;
  ASSERT_TRUE(json.Out.starts_with("[\n{")) << json.Out;
  ASSERT_TRUE(json.Out.ends_with("}\n]\n")) << json.Out;
  // One document per account in the order given, each with its own file and nobody else's marks.
  std::size_t from = 0;
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(files_[k]);
    const std::size_t at = json.Out.find("\"settings\": \"" + files_[k] + "\"", from);
    ASSERT_NE(at, std::string::npos) << json.Out;
    const std::size_t end =
        k + 1 < kCount ? json.Out.find("\"settings\": ", at + 1) : json.Out.size();
    const std::string doc = json.Out.substr(at, end - at);
    EXPECT_NE(doc.find("\"exit_code\": " + std::to_string(kAccounts[k].exit)), std::string::npos)
        << doc;
    for (std::size_t other = 0; other < kCount; ++other) {
      if (other == k) continue;
      for (const std::string& mark : Marks(other)) {
        EXPECT_EQ(doc.find(mark), std::string::npos) << mark;
      }
    }
    from = at + 1;
  }

  const TCliOutcome monitoring =
      RunCliProgram(QVX_CLI_PATH, Args({"--monitoring", "--stop-after", "auth"}));
  EXPECT_EQ(monitoring.Exit, 2) << monitoring.Out;
  const std::vector<std::string> lines = monitoring.Lines();
  ASSERT_EQ(lines.size(), kCount + 1) << monitoring.Out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("SMTP CRITICAL - 5 of 8 accounts OK, not: .*account1\\.txt CRITICAL, "
                           ".*account3\\.txt CRITICAL, .*account5\\.txt CRITICAL \\| accounts=8 "
                           "ok=5 warning=0 critical=3 unknown=0")))
      << lines[0];
  for (std::size_t k = 0; k < kCount; ++k)
    EXPECT_TRUE(lines[k + 1].starts_with(files_[k] + ": SMTP " +
                                         (kAccounts[k].exit == 0 ? "OK" : "CRITICAL") + " - "))
        << lines[k + 1];
}

TEST(CliEachUsage, Errors) {
  struct TCase {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"--each"}, "--each needs at least one file"},
      {{"--each", "a.txt", "--settings", "b.txt"}, "cannot be used together"},
      {{"--jobs", "2"}, "--jobs needs --each"},
      {{"--each", "a.txt", "--jobs", "0"}, "--jobs: expected a number from 1 to 256"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, c.args);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
  }
}

}  // namespace
}  // namespace qvx::test
