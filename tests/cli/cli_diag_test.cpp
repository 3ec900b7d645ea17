// quenvarox-cli's diagnostics: one exit status per first failing stage, JSON that a JSON parser
// takes, probes that send no mail, and no secret in any output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codec/transfer.h"
#include "diag/stage_table.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  return RunCliProgram(QVX_CLI_PATH, args, input);
}

// The addresses match those in kMailOk and kRcptOk, so a script built from these accepts the mail.
// The time-out value has to stay last: SilenceAfterStartTls220EndsWithinTheTimeout overwrites it
// through args.back().
std::vector<std::string> Fields(const std::string& port) {
  return {"--host", "127.0.0.1", "--port", port,        "--from",
          "from@x", "--to",      "to@x",   "--timeout", "3000"};
}

// The left operand is taken by value, so the caller's list stays as it was and sums can be
// chained. A bare brace list cannot be an operand, which is why callers spell out
// std::vector<std::string>{...}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// True when /usr/bin/python3 -m json.tool parses the text as one JSON document.
bool ValidJson(const std::string& text) {
  // A writable array, because mkstemp puts the name it chose in place of the six X's; path names
  // the real file only after that call.
  char path[] = "/tmp/qvx-json-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  // A short write counts as a failure too, so a cut-off document is never handed to the parser.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const std::string command =
      std::string("/usr/bin/python3 -m json.tool ") + path + " > /dev/null 2>&1";
  // The command runs only after a complete write. Its output is discarded and only exit status 0
  // counts, so a missing python3 also gives false. The file is removed on either result.
  const bool ok = written && std::system(command.c_str()) == 0;
  ::unlink(path);
  return ok;
}

using mx::kEhlo;
// The addresses here and in kRcptOk are the ones Fields() passes with --from and --to; change them
// together.
const std::string kMailOk = "C: MAIL FROM:<from@x>\nS: 250 ok\n";
const std::string kRcptOk = "C: RCPT TO:<to@x>\nS: 250 ok\n";
using mx::kDataOk;

struct TExitCase {
  const char* stage;   // also the JSON's first_failing_stage ("" when accepted)
  // The dialogue for FakeSmtpServer: "C:" lines are what the client sends, "S:" lines the replies.
  std::string script;  // empty: nobody listens
  // Added after the arguments from Fields().
  std::vector<std::string> extra;
  std::string input;
  int exit;
};

// Each row runs twice, once for the pane and once with --json, against a new server each time, and
// both runs must end with the same status.
TEST(CliDiagnostics, ExitStatusPerFirstFailingStageAndValidJson) {
  // Some rows go on after the failure to show that the first one decides. In the "auth" row MAIL,
  // RCPT and DATA are refused as well, yet the status is 8 and not 9; in the "mail" row RCPT and
  // DATA succeed after the 550 and the status is still 9.
  const TExitCase cases[] = {
      {"", kEhlo + "S: 250 8BITMIME\n" + kMailOk + kRcptOk + kDataOk + kQuitOk, {}, "", 0},
      {"connect", "", {}, "", 3},
      {"tls", "S: 220 mx ESMTP\nsilence\n", {"--tls"}, "", 4},
      {"greeting", "S: 554 5.7.1 go away\neof\n", {}, "", 5},
      {"ehlo", "S: 220 mx\nC* EHLO \nS: 502 no\nC* HELO \nS: 502 no\neof\n", {}, "", 6},
      {"starttls",
       kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 454 4.7.0 not now\neof\n",
       {"--starttls"},
       "",
       7},
      // STARTTLS asked for and not offered: with a password the run ends before AUTH (the
      // script expects the client to close), without one the mail goes in clear; both fail.
      {"starttls",
       kEhlo + "S: 250 AUTH PLAIN\neof\n",
       {"--starttls", "--user", "u", "--password-stdin"},
       "pw\n",
       7},
      {"starttls",
       kEhlo + "S: 250 8BITMIME\n" + kMailOk + kRcptOk + kDataOk + kQuitOk,
       {"--starttls"},
       "",
       7},
      {"auth",
       kEhlo +
           "S: 250 AUTH PLAIN\nC* AUTH PLAIN \nS: 535 5.7.8 bad\nC: MAIL FROM:<from@x>\nS: 530 "
           "5.7.0 auth\n"
           "C: RCPT TO:<to@x>\nS: 530 5.7.0 auth\nC: DATA\nS: 503 no\n" +
           kQuitOk,
       {"--user", "u", "--password-stdin"},
       "pw\n",
       8},
      {"mail",
       kEhlo + "S: 250 8BITMIME\nC: MAIL FROM:<from@x>\nS: 550 5.7.1 no\n" + kRcptOk + kDataOk +
           kQuitOk,
       {},
       "",
       9},
      {"rcpt",
       kEhlo + "S: 250 8BITMIME\n" + kMailOk +
           "C: RCPT TO:<to@x>\nS: 550 5.1.1 unknown\nC: DATA\nS: 554 no\n" + kQuitOk,
       {},
       "",
       10},
      {"data",
       kEhlo + "S: 250 8BITMIME\n" + kMailOk + kRcptOk + "C: DATA\nS: 554 5.3.0 no\n" + kQuitOk,
       {},
       "",
       11},
      {"quit",
       kEhlo + "S: 250 8BITMIME\n" + kMailOk + kRcptOk + kDataOk + "C: QUIT\nS: 500 what\neof\n",
       {},
       "",
       12},
  };
  for (const TExitCase& c : cases) {
    SCOPED_TRACE(c.stage);
    // The empty string stands for no extra option; the *mode test below keeps it from being passed
    // as an empty argument.
    for (const char* mode : {"", "--json"}) {
      SCOPED_TRACE(mode);
      std::unique_ptr<FakeSmtpServer> server;
      // Kept only for the "connect" row, whose empty script starts no server; otherwise the
      // server's own port replaces it.
      std::string port = std::to_string(UnusedLoopbackPort());
      if (!c.script.empty()) {
        server = std::make_unique<FakeSmtpServer>(c.script);
        port = server->PortText();
      }
      std::vector<std::string> args = Fields(port) + c.extra;
      if (*mode) args.push_back(mode);  // the pane run has the same exit codes as the JSON run
      const TCliOutcome run = RunCli(args, c.input);
      if (server) server->Finish();
      EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
      if (std::string(mode) == "--json") {
        EXPECT_TRUE(ValidJson(run.Out)) << run.Out;
        // An accepted mail has to give JSON null, without quotes, not an empty string.
        const std::string stage = *c.stage
                                      ? "\"first_failing_stage\": \"" + std::string(c.stage) + "\""
                                      : "\"first_failing_stage\": null";
        EXPECT_NE(run.Out.find(stage), std::string::npos) << run.Out;
        EXPECT_NE(run.Out.find("\"exit_code\": " + std::to_string(c.exit)), std::string::npos);
      } else {
        // The pane lines are the same as without the option.
        ASSERT_FALSE(run.Lines().empty());
        EXPECT_NE(run.Out.find("Result : "), std::string::npos) << run.Out;
      }
    }
  }
}

// The script has RSET where a delivery would send DATA, so the dialogue completes only if the
// client gives up the transaction after RCPT.
TEST(CliDiagnostics, ProbeStopsAfterRcptWithRsetAndQuit) {
  FakeSmtpServer server(kEhlo + "S: 250 8BITMIME\n" + kMailOk + kRcptOk + "C: RSET\nS: 250 ok\n" +
                        kQuitOk);
  const TCliOutcome run =
      RunCli(Fields(server.PortText()) + std::vector<std::string>{"--stop-after", "rcpt"});
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  // Nothing left over means that the client got through RSET and QUIT as well, not just as far as
  // RCPT.
  EXPECT_EQ(server.Unconsumed(), "");
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  const std::vector<std::string> lines = run.Lines();
  ASSERT_EQ(lines.size(), 5u) << run.Out;
  // The verdict stands in the third pane line and is repeated word for word in the last of the
  // five.
  EXPECT_EQ(lines[2], "OK (stopped after rcpt, no mail sent)");
  EXPECT_EQ(lines[4], lines[2]);
}

TEST(CliDiagnostics, UsageErrors) {
  // Each row is one bad option added to otherwise valid fields: a stage that cannot be stopped
  // after, a stage whose precondition is missing, a bad number, an unreadable file, or a value for
  // an option that takes none.
  const std::vector<std::string> cases[] = {
      {"--stop-after", "data"}, {"--stop-after", "tls"},  // neither --tls nor --starttls
      {"--stop-after", "auth"},                           // no credentials
      {"--timeout", "0"},       {"--connect-timeout", "soon"}, {"--ca-file", "/nonexistent/ca.pem"},
      {"--json=yes"},
  };
  for (const std::vector<std::string>& extra : cases) {
    SCOPED_TRACE(extra.front());
    // No server is started here. Status 2 is separate from the stage statuses, 3 to 12 in the
    // table above.
    const TCliOutcome run = RunCli(Fields("25") + extra);
    EXPECT_EQ(run.Exit, 2) << run.Err;
    EXPECT_NE(run.Err.find("quenvarox-cli: "), std::string::npos);
  }
}

// A real server, one mechanism per run: neither the password, nor its Base64, nor the AUTH
// responses appear in the transcript, the JSON or the pane.
TEST(CliDiagnostics, NoSecretInAnyOutputForEachMechanism) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  const std::string password = "s3cret pass";
  for (const char* mechanism : {"CRAM-MD5", "PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mechanism);
    SmtpdHarness::Options options;
    options.User = "carol";
    options.Password = password;
    // Offering a single mechanism makes the client use it, so each pass of the loop covers a
    // different AUTH dialogue.
    options.Mechs = mechanism;
    SmtpdHarness smtpd(options);
    const std::vector<std::string> base =
        Fields(smtpd.PortText()) + std::vector<std::string>{"--user", "carol", "--password-stdin",
                                                            "--plain-auth", "--transcript"};
    const TCliOutcome json = RunCli(base + std::vector<std::string>{"--json"}, password + "\n");
    const TCliOutcome pane = RunCli(base, password + "\n");
    EXPECT_EQ(json.Exit, 0) << json.Err;
    EXPECT_EQ(pane.Exit, 0) << pane.Err;
    EXPECT_TRUE(ValidJson(json.Out)) << json.Out;
    EXPECT_NE(json.Err.find(std::string("C: AUTH ") + mechanism), std::string::npos) << json.Err;
    // All four streams are joined, so one search per secret covers both runs.
    const std::string all = json.Out + json.Err + pane.Out + pane.Err;
    // The third secret is the AUTH PLAIN response: NUL, user, NUL, password. The length 7 (two
    // NULs and the five letters of carol) is needed because a std::string made from the bare
    // literal would end at its first NUL and be empty.
    for (const std::string& secret :
         {password, Base64Encode(password), Base64Encode(std::string("\0carol\0", 7) + password)}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
    }
    // No line the client sent after AUTH shows anything but the mask.
    std::size_t pos = 0;
    int masked = 0;
    while ((pos = json.Err.find("C: ****", pos)) != std::string::npos) {
      ++masked;
      // Steps past the start of this match; without it find would return the same position for
      // ever.
      ++pos;
    }
    const std::string name = mechanism;
    // LOGIN sends the user name and the password on lines of their own, giving two masks, and
    // CRAM-MD5 sends one response. PLAIN puts its response on the AUTH line itself, so it has no
    // such line and is checked separately below.
    EXPECT_EQ(masked, name == "LOGIN" ? 2 : name == "CRAM-MD5" ? 1 : 0) << json.Err;
    if (name == "PLAIN") {
      EXPECT_NE(json.Err.find("C: AUTH PLAIN ****\n"), std::string::npos) << json.Err;
    }
    // One mail from the JSON run and one from the pane run: masking the output must not change
    // what is really sent.
    EXPECT_EQ(smtpd.WaitForMessages(2).size(), 2u);
  }
}

// A server that answers STARTTLS with 220 and then says nothing: the probe that stops after TLS
// ends within the time-out like the delivery does, blamed on TLS; the hint speaks of the
// command line's options.
TEST(CliDiagnostics, SilenceAfterStartTls220EndsWithinTheTimeout) {
  for (const std::vector<std::string>& level :
       {std::vector<std::string>{"--stop-after", "tls"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(level.empty() ? "delivery" : "probe");
    FakeSmtpServer server(kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\nsilence\n");
    std::vector<std::string> args = Fields(server.PortText());
    // Has to come before the next line appends more options, while the time-out is still the last
    // element.
    args.back() = "1000";  // --timeout
    args = args + level + std::vector<std::string>{"--starttls", "--transcript"};
    Stopwatch watch;
    const TCliOutcome run = RunCli(args);
    // The time-out of 1000 ms plus 2500 ms of slack for what the run needs besides waiting.
    EXPECT_LE(watch.ElapsedMs(), 1000 + 2500);
    server.Finish();
    // Status 4 (tls), not 7 (starttls): the server accepted the command with 220, and only the
    // handshake after it got no answer.
    EXPECT_EQ(run.Exit, 4) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("hint: The TLS handshake (after STARTTLS) failed"), std::string::npos)
        << run.Err;
  }
}

// The server greets in clear text while the client expects TLS from the first byte, which is the
// case where --starttls is the likely remedy.
TEST(CliDiagnostics, HintsNameTheOptions) {
  FakeSmtpServer server("S: 220 mx ESMTP\nsilence\n");
  const TCliOutcome run =
      RunCli(Fields(server.PortText()) + std::vector<std::string>{"--tls", "--transcript"});
  server.Finish();
  EXPECT_EQ(run.Exit, 4) << run.Err;
  EXPECT_NE(run.Err.find("(use --starttls instead of --tls)"), std::string::npos) << run.Err;
}

// "| 8 | AUTH: ... |" rows, in their order.
std::vector<std::pair<int, std::string>> ReadmeExitCodes() {
  // If the file cannot be opened, the loop reads nothing and the result is empty; the row count in
  // the test below catches that.
  std::ifstream in(std::string(QVX_SOURCE_DIR) + "/README.md");
  std::vector<std::pair<int, std::string>> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "| Code | Meaning |") {
      inTable = true;
      continue;
    }
    // Passes over everything before the table's heading, and the rule under it.
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    // The first line that is not a row ends the table, so later tables in the README are not read.
    if (line.rfind("| ", 0) != 0) break;
    // For "| 8 | AUTH: x |" (15 characters) bar is 3: the code is the one character at 2, and the
    // text starts at 6 and is 15 - 3 - 5 = 7 long, which drops the closing " |".
    const std::size_t bar = line.find(" | ", 2);
    rows.emplace_back(std::stoi(line.substr(2, bar - 2)),
                      line.substr(bar + 3, line.size() - bar - 5));
  }
  return rows;
}

// The exit status lines of --help, each with its continuation lines joined.
std::vector<std::pair<int, std::string>> HelpExitCodes() {
  const TCliOutcome help = RunCli({"--help"});
  std::vector<std::pair<int, std::string>> rows;
  const std::vector<std::string> lines = help.Lines();
  std::size_t i = 0;
  while (i < lines.size() && lines[i].rfind("Exit status", 0) != 0) ++i;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A code is right-aligned to end in column 3, followed by two spaces and the text from column
    // 6, as in "   8  AUTH" or "  10  RCPT". The size test comes first because it guards the
    // indexing.
    if (line.size() > 6 && line[4] == ' ' && line[5] == ' ' && line[3] >= '0' && line[3] <= '9') {
      rows.emplace_back(std::stoi(line.substr(0, 4)), line.substr(6));
    } else if (!rows.empty() && line.rfind("      ", 0) == 0) {
      rows.back().second += " " + line.substr(6);
    }
  }
  return rows;
}

// The README's exit status table, --help and the stage table say the same.
TEST(CliDiagnostics, ExitCodesAgreeInReadmeHelpAndStageTable) {
  const auto readme = ReadmeExitCodes();
  // Compares codes, wording and order, so a text changed in one place must be changed in the
  // other.
  EXPECT_EQ(readme, HelpExitCodes());
  // Two empty lists would compare equal above; the fixed count rules that out and has to be raised
  // when a status is added.
  ASSERT_EQ(readme.size(), 16u);
  for (const TStageRow& row : StageTable()) {
    // Stages without a description are not looked up in the README. The check goes one way: README
    // rows that match no stage are allowed.
    if (row.Description == nullptr) continue;
    SCOPED_TRACE(row.Name);
    EXPECT_NE(std::find(readme.begin(), readme.end(),
                        std::make_pair(row.ExitCode, std::string(row.Description))),
              readme.end());
  }
}

}  // namespace
}  // namespace qvx::test
