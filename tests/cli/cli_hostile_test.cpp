// quenvarox-cli against a hostile server and hostile file names: escape sequences, C1 controls,
// CR, BS and every other byte in the greeting, in EHLO replies before and after TLS, in an OAuth
// 2.0 error challenge and in refusals, and in settings file names and hosts. No byte of them
// reaches a terminal raw in any output (hints, transcript, certificate card, server summary,
// monitoring line, the --each summary); they show as visible escapes, and the JSON document
// escapes them its own way. The monitoring line stays one line with one "|".

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "codec/safe_text.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

// Every byte but the line ends, as the script's \xNN escapes.
std::string EveryByteEscaped() {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int b = 0; b < 256; ++b) {
    if (b == '\r' || b == '\n') continue;
    text += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
  }
  return text;
}

// Each line of `text` is as TerminalSafe leaves it: no control character, no C1 character and no
// byte outside whole UTF-8 characters.
void ExpectSafeLines(const std::string& text, const char* what) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    EXPECT_EQ(TerminalSafe(line), line) << what << " line: " << line;
    pos = end + 1;
  }
}

const std::string kTitle = "\\x1b]0;PWNED-TITLE\\x07";

// The greeting with every byte, the EHLO replies with escapes before and after STARTTLS.
std::string HostileOpening() {
  return "S= 220-mx.test " + kTitle + " " + EveryByteEscaped() +
         "\\r\\n\nS: 220 ready\nC* EHLO\nS= 250-mx.test \\x1b[2J\\r\\n\nS: 250-STARTTLS\n"
         "S: 250 AUTH OAUTHBEARER\nC: STARTTLS\nS: 220 go\nstarttls\nC* EHLO\n"
         "S= 250-mx.test after TLS \\x9b6n \\xc2\\x9b \\x08\\x08X\\r\\n\nS: 250 AUTH OAUTHBEARER\n";
}

// {"status":"inv<ESC>[31malid","scope":"https://mail.test/<ESC>]0;T<BEL>","schemes":"bearer"}
// with the controls as JSON escapes, in Base64.
const std::string kChallenge =
    "eyJzdGF0dXMiOiJpbnZcdTAwMWJbMzFtYWxpZCIsInNjb3BlIjoiaHR0cHM6Ly9tYWlsLnRlc3QvXHUwMDFiXTA7VF"
    "x1MDAwNyIsInNjaGVtZXMiOiJiZWFyZXIifQ==";

const std::string kOneMailTo550 =
    "S: 220 mx.test\nC* EHLO\nS: 250 mx.test\nC* MAIL FROM:\nS: 250 ok\nC* RCPT TO:\n"
    "S: 250 ok\nC: DATA\nS: 354 go\ndata\n"
    "S= 550 5.1.1 \\x1b[31mRED\\x1b[0m " +
    kTitle + " \\x1b[2J \\x9b6n " + EveryByteEscaped() + "\\r\\n\nC: QUIT\nS: 221 bye\n";

TEST(CliHostile, ServerTextReachesNoTerminalRaw) {
  struct TCase {
    const char* name;
    std::string script;
    bool tls;
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::vector<std::string> shown;  // visible escapes the outputs must hold
  } const cases[] = {
      {"server summary, transcript and certificate card, before and after TLS",
       HostileOpening() + "C: QUIT\nS: 221 bye\n",
       true,
       {"--starttls", "--stop-after", "ehlo", "--transcript"},
       "",
       0,
       {"Greeting: 220-mx.test \\x1b]0;PWNED-TITLE\\x07 \\x00\\x01", "\\x7f\\x80\\x81",
        "\\x9b6n \\xc2\\x9b \\x08\\x08X", "\\x1b[2J"}},
      {"the OAuth error challenge's status and scope, in the hint and the transcript",
       HostileOpening() + "C* AUTH OAUTHBEARER\nS: 334 " + kChallenge +
           "\nC: AQ==\nS: 535 5.7.8 no\nC: QUIT\nS: 221 bye\n",
       true,
       {"--starttls", "--stop-after", "auth", "--user", "me@x.test", "--oauth2-token-stdin",
        "--transcript"},
       "token.for.the.test\n",
       8,
       {"status \"inv\\x1b[31malid\", scope \"https://mail.test/\\x1b]0;T\\x07\""}},
      {"a refusal quoted in the default hint",
       kOneMailTo550,
       false,
       {},
       "",
       11,
       {"hint: The reply to the message was a refusal (\"550 5.1.1 \\x1b[31mRED\\x1b[0m "
        "\\x1b]0;PWNED-TITLE\\x07 \\x1b[2J \\x9b6n \\x00\\x01"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer::Options options;
    if (c.tls) {
      options.StartTls = TlsUpgrade(
          std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
    }
    FakeSmtpServer server(c.script, options);
    std::vector<std::string> args = {
        "--host", "127.0.0.1", "--port",    server.PortText(),  "--from",    "a@x.test",
        "--to",   "b@x.test",  "--ca-file", TestCerts().CaCert, "--timeout", "5000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args, c.input);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    ExpectSafeLines(run.Out, "standard output");
    ExpectSafeLines(run.Err, "standard error");
    for (const std::string& escape : c.shown)
      EXPECT_NE((run.Out + run.Err).find(escape), std::string::npos) << escape;
  }
}

// The monitoring line of a refusal that holds "|" and every byte: one line, its only "|" the one
// before the performance data, which keep their grammar.
TEST(CliHostile, MonitoringLineStaysOneLine) {
  FakeSmtpServer server("S: 220 mx.test\nC* EHLO\nS: 250 mx.test\nC* MAIL FROM:\nS= 550 5.7.1 " +
                        kTitle + " |fake| SMTP OK - " + EveryByteEscaped() + "\\r\\n\nclose\n");
  const TCliOutcome run = RunCliProgram(
      QVX_CLI_PATH, {"--host", "127.0.0.1", "--port", server.PortText(), "--from", "a@x.test",
                     "--to", "b@x.test", "--timeout", "5000", "--monitoring"});
  EXPECT_EQ(run.Exit, 2) << run.Out << run.Err;
  const std::vector<std::string> lines = run.Lines();
  ASSERT_EQ(lines.size(), 1u) << run.Out;
  const std::string& line = lines[0];
  ExpectSafeLines(line, "monitoring line");
  EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 1) << line;
  EXPECT_TRUE(std::regex_match(
      line, std::regex("SMTP CRITICAL - 127\\.0\\.0\\.1:\\d+: mail failed: 550 5\\.7\\.1 "
                       "\\\\x1b\\]0;PWNED-TITLE\\\\x07 /fake/ SMTP OK - \\\\x00.* \\| "
                       "connect=\\d+\\.\\d{3}s;;;0 first_reply=\\d+\\.\\d{3}s;;;0 "
                       "time=\\d+\\.\\d{3}s;;;0")))
      << line;
}

// Escapes in the JSON document are JSON's own: every control, C1 character and byte outside
// UTF-8 as \u00XX, nothing raw.
TEST(CliHostile, JsonEscapesEveryByte) {
  FakeSmtpServer server(
      HostileOpening() + "C: QUIT\nS: 221 bye\n",
      FakeSmtpServer::Options{.StartTls = TlsUpgrade(std::make_shared<TlsServerContext>(
                                  TestCerts().ServerCert, TestCerts().ServerKey))});
  const TCliOutcome run = RunCliProgram(
      QVX_CLI_PATH, {"--host", "127.0.0.1", "--port", server.PortText(), "--ca-file",
                     TestCerts().CaCert, "--starttls", "--stop-after", "ehlo", "--json"});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  ExpectSafeLines(run.Out, "the document");
  for (const char* escape : {"\\u001b]0;PWNED-TITLE\\u0007 \\u0000\\u0001", "\\u007f\\u0080\\u0081",
                             "\\u009b6n \\u009b \\u0008\\u0008X", "\\u00ff"})
    EXPECT_NE(run.Out.find(escape), std::string::npos) << escape;
}

// File names and hosts of --each accounts: one holding every byte but "/" (and NUL, which no
// name holds), one with "|" and a line break that would forge a second status line, and a host
// of raw 8-bit bytes (with a port the file may not hold, so that it is named but never looked
// up). The summary, the headings and the monitoring lines show them escaped.
TEST(CliHostile, EachSummaryAndMonitoringOfHostileNames) {
  const TTempDir dir("qvx-cli-hostile");
  std::string every;
  for (int b = 1; b < 256; ++b)
    if (b != '/') every += static_cast<char>(b);
  const std::vector<std::string> files = {dir.File(every), dir.File("fake|x\nSMTP OK - fake.txt"),
                                          dir.File("raw-host.txt")};
  for (const std::string& file : files) {
    // Written as it is (a save's temporary file would need a longer name than one may be).
    const std::string host = file == files[2] ? "\x9b"
                                                "6n\xff\r\n0"
                                              : "127.0.0.1\r\n1";
    WriteFile(file, host + "\r\n\r\n\r\n\r\n\r\n\r\n\r\nSubject\r\n\r\nFalse\r\nFalse\r\n");
  }
  std::vector<std::string> args = {"--stop-after", "connect", "--each"};
  args.insert(args.end(), files.begin(), files.end());
  const TCliOutcome pane = RunCliProgram(QVX_CLI_PATH, args);
  EXPECT_EQ(pane.Exit, 3) << pane.Out << pane.Err;
  ExpectSafeLines(pane.Out, "summary");
  ExpectSafeLines(pane.Err, "standard error");
  const std::vector<std::string> lines = pane.Lines();
  ASSERT_GE(lines.size(), 4u) << pane.Out;
  EXPECT_NE(lines[0].find("\\x01\\x02"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("fake|x\\x0aSMTP OK - fake.txt  127.0.0.1:1  failed (exit 3)"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("raw-host.txt  \\x9b6n\\xff:0  failed (exit 2)"), std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[3], "") << "one summary line per account";

  args.push_back("--monitoring");
  const TCliOutcome monitoring = RunCliProgram(QVX_CLI_PATH, args);
  EXPECT_EQ(monitoring.Exit, 2) << monitoring.Out << monitoring.Err;
  ExpectSafeLines(monitoring.Out, "monitoring");
  const std::vector<std::string> status = monitoring.Lines();
  ASSERT_EQ(status.size(), files.size() + 1) << monitoring.Out;
  const std::string& head = status[0];
  EXPECT_EQ(std::count(head.begin(), head.end(), '|'), 1) << head;
  EXPECT_TRUE(std::regex_search(head, std::regex(" \\| accounts=3 ok=0 warning=0 critical=2 "
                                                 "unknown=1$")))
      << head;
  for (std::size_t k = 1; k < status.size(); ++k) {
    const std::string& line = status[k];
    EXPECT_EQ(line.find('|'), std::string::npos) << line;
    EXPECT_NE(line.find(k < 3 ? ": SMTP CRITICAL - " : ": SMTP UNKNOWN - "), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace qvx::test
