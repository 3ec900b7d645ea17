// What quenvarox-cli tells when a run fails: the hints on standard error by default (the pane
// on standard output unchanged), the same hints and the registry's reading in the JSON
// document, and the exit status of a login that was never proven.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

// Wraps the shared runner for the program under test; what the caller passes as input becomes the
// child's standard input, and the outcome holds its exit status with both output streams kept
// apart.
TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  return RunCliProgram(QVX_CLI_PATH, args, input);
}

// The left operand is taken by value, so the appended copy is returned and a shared list such as
// kLogin stays as it is. A braced list cannot stand as an operand, so call sites spell out
// std::vector<std::string>.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The scripts below are joined from these pieces, each starting where another stops. "C:" lines
// hold a whole client command and "C*" lines only its start, for commands whose end the script
// does not fix, such as the name in EHLO.
const std::string kGreet = "S: 220 mx.example.test ESMTP\n";
// Stops at a continuation line ("250-"), so whatever is appended must bring the last EHLO line, as
// in "S: 250 8BITMIME"; without it the client would still be waiting for the rest of the reply.
const std::string kEhlo = kGreet + "C* EHLO \nS: 250-mx.example.test\n";
// Ends with the client's AUTH command still unanswered: the scenario must go on with the server's
// verdict, 235 or 535.
const std::string kAuthPlain = kEhlo + "S: 250 AUTH PLAIN\nC* AUTH PLAIN \n";
// Begins at RCPT and so belongs after an answered MAIL, which is what kMailOk gives.
const std::string kAfterMail = "C: RCPT TO:<to@example.test>\nS: 250 ok\n" + mx::kDataOk + kQuitOk;
// The client sends DATA even after its only recipient was refused, so the script has to answer
// that command too before QUIT.
const std::string kNoRecipients = "C: DATA\nS: 554 5.5.1 No valid recipients\n" + kQuitOk;
const std::string kMailOk = "C: MAIL FROM:<from@example.test>\nS: 250 ok\n";
// The scripted server is reached without TLS, so --plain-auth is needed for the password to be
// sent at all. The password itself comes from standard input, which the scenario loop supplies
// when it recognises this exact list.
const std::vector<std::string> kLogin = {"--user", "alice", "--password-stdin", "--plain-auth"};

// Chooses the certificate the scripted server shows at the "starttls" step of its script. TP_None
// sets up no upgrade; that also covers the --tls case, whose handshake is meant to meet plain
// text.
enum TTlsPeer { TP_None, TP_Trusted, TP_SelfSigned, TP_OtherName };

// One conversation and what the program must make of it. The entries use designated initializers,
// so they must keep the order of these fields and may leave out those with a default. The stage
// must be given even for a run that succeeds: it is dereferenced, and an omitted one would be a
// null pointer. An empty string there means that no stage failed.
struct TScenario {
  const char* name;
  std::string script;
  std::vector<std::string> extra = {};
  int exit;
  const char* stage;                      // first_failing_stage in the JSON document
  std::vector<const char*> hints = {};    // parts of the hints (also in the JSON, quotes aside)
  std::vector<const char*> json = {};     // further parts of the JSON document
  std::vector<const char*> notHint = {};  // what no hint may say
  TTlsPeer tls = TP_None;
  const char* from = "from@example.test";
};

// Plays each scenario twice against a new server, once for the pane and once with --json. The
// expected hints are looked for in both runs, the forbidden ones only on standard error of the
// pane run, and the further JSON parts only in the document.
TEST(CliHints, ScenariosGiveTheirExitStatusHintsAndJson) {
  // The exit status goes with the first failing stage: 4 for tls, 5 for greeting, 6 for ehlo, 8
  // for auth, 9 for mail, 10 for rcpt. A login that was refused or never offered gives 8 even when
  // the mail is then accepted, so one case expects status 8 together with "ok": true. After a
  // refused MAIL or RCPT the client still sends the remaining commands, and the scripts answer
  // them in turn.
  const TScenario cases[] = {
      {.name = "TLS from the first byte against a plain port",
       .script = kGreet + "silence\n",
       .extra = {"--tls"},
       .exit = 4,
       .stage = "tls",
       .hints = {"answered in plain text", "use --starttls instead of --tls"}},
      {.name = "plain against a port that waits for TLS",
       .script = "S= \\x16\\x03\\x03\\x00\\x02\\x02\\x32\nsilence\n",
       .exit = 5,
       .stage = "greeting",
       .hints = {"look like a TLS record", "(use --tls)"}},
      {.name = "certificate of an unknown authority",
       .script = kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\nsilence\n",
       .extra = {"--starttls"},
       .exit = 4,
       .stage = "tls",
       .hints = {"certificate was refused", "name its certificate authority with --ca-file"},
       .json = {"\"verify_code\": 18"},
       .tls = TP_SelfSigned},
      {.name = "certificate made out for another name",
       .script = kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\nsilence\n",
       .extra = {"--starttls"},
       .exit = 4,
       .stage = "tls",
       .hints = {"certificate was refused", "made out for DNS:other.example"},
       .json = {"\"verify_code\": 64"},
       .tls = TP_OtherName},
      {.name = "refused login, mail refused too",
       .script = kAuthPlain +
                 "S: 535 5.7.8 Error: authentication failed\n"
                 "C: MAIL FROM:<from@example.test>\nS: 530 5.7.0 Authentication required\n"
                 "C: RCPT TO:<to@example.test>\nS: 530 5.7.0 Authentication required\n"
                 "C: DATA\nS: 503 5.5.1 no\n" +
                 kQuitOk,
       .extra = kLogin,
       .exit = 8,
       .stage = "auth",
       .hints = {"The login was refused (535 5.7.8; 5.7.8 Authentication credentials invalid)",
                 "user name or password is wrong"},
       .json = {"\"registry_text\": \"5.7.8 Authentication credentials invalid\"",
                "\"text\": \"enhanced status 5.7.8 Authentication credentials invalid\""},
       .notHint = {"not proven", "Give a user name and password"}},
      {.name = "refused login, mail accepted anyway",
       .script = kAuthPlain + "S: 535 5.7.8 Error: authentication failed\n" + kMailOk + kAfterMail,
       .extra = kLogin,
       .exit = 8,
       .stage = "auth",
       .hints = {"login was not proven", "Authentication credentials invalid"},
       .json = {"\"ok\": true"}},
      {.name = "no AUTH offered, credentials given, mail accepted",
       .script = kEhlo + "S: 250 8BITMIME\n" + kMailOk + kAfterMail,
       .extra = kLogin,
       .exit = 8,
       .stage = "auth",
       .hints = {"offered no AUTH", "login was not proven"}},
      {.name = "plain-code unknown user at RCPT",
       .script = kEhlo + "S: 250 8BITMIME\n" + kMailOk +
                 "C: RCPT TO:<to@example.test>\nS: 550 Unknown user\n" + kNoRecipients,
       .exit = 10,
       .stage = "rcpt",
       .hints = {"(\"550 Unknown user\")", "the mailbox does not exist"},
       .notHint = {"relaying"}},
      {.name = "plain-code sender refused by policy",
       .script = kEhlo + "S: 250 8BITMIME\n" +
                 "C: MAIL FROM:<from@example.test>\nS: 550 Sender address refused by policy\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 sender first\n"
                 "C: DATA\nS: 503 no\n" +
                 kQuitOk,
       .exit = 9,
       .stage = "mail",
       .hints = {"The server refused the sender address", "does not take mail from this sender"}},
      {.name = "plain 501 at MAIL",
       .script = kEhlo + "S: 250 8BITMIME\n" +
                 "C: MAIL FROM:<from@example.test>\nS: 501 Syntax error in parameters\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 sender first\n"
                 "C: DATA\nS: 503 no\n" +
                 kQuitOk,
       .exit = 9,
       .stage = "mail",
       .hints = {"refused as malformed", "bare address"}},
      {.name = "5.1.7 is the address's syntax, not its domain",
       .script = kEhlo + "S: 250 8BITMIME\n" +
                 "C: MAIL FROM:<from@example.test>\nS: 501 5.1.7 Bad sender address syntax\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 sender first\n"
                 "C: DATA\nS: 503 no\n" +
                 kQuitOk,
       .exit = 9,
       .stage = "mail",
       .hints = {"refused as malformed"},
       .notHint = {"domain is not accepted"}},
      // A sender typed with a display name or in angle brackets goes into MAIL FROM bare, so a
      // refusal of it reads as a refusal of the address itself.
      {.name = "display name in the sender",
       .script = kEhlo + "S: 250 8BITMIME\n" +
                 "C: MAIL FROM:<alice@example.test>\n"
                 "S: 501 5.1.7 Bad sender address syntax\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 sender first\n"
                 "C: DATA\nS: 503 no\n" +
                 kQuitOk,
       .exit = 9,
       .stage = "mail",
       .hints = {"refused as malformed"},
       .notHint = {"holds a display name"},
       .from = "Alice Novak <alice@example.test>"},
      {.name = "sender in angle brackets",
       .script = kEhlo + "S: 250 8BITMIME\n" +
                 "C: MAIL FROM:<alice@example.test>\nS: 501 5.1.7 Bad sender address syntax\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 sender first\n"
                 "C: DATA\nS: 503 no\n" +
                 kQuitOk,
       .exit = 9,
       .stage = "mail",
       .hints = {"refused as malformed"},
       .notHint = {"is written in angle brackets"},
       .from = "<alice@example.test>"},
      {.name = "EHLO name refused",
       .script = kGreet +
                 "C* EHLO \nS: 550 5.7.1 <box>: Helo command rejected: need fully-qualified "
                 "hostname\nC* HELO \nS: 550 5.7.1 need fully-qualified hostname\neof\n",
       .exit = 6,
       .stage = "ehlo",
       .hints = {"the name this computer gave in EHLO", "--ehlo NAME"}},
      {.name = "--ehlo sets the name sent",
       .script =
           kGreet + "C: EHLO mail.example.test\nS: 250 mx.example.test\n" + kMailOk + kAfterMail,
       .extra = {"--ehlo", "mail.example.test"},
       .exit = 0,
       .stage = ""},
      {.name = "sender rejected after a login is no relaying",
       .script = kAuthPlain + "S: 235 2.7.0 ok\n" +
                 "C: MAIL FROM:<from@example.test>\nS: 250 ok\nC: RCPT TO:<to@example.test>\n"
                 "S: 554 5.7.1 <from@example.test>: Sender address rejected: not owned by user "
                 "alice\n" +
                 kNoRecipients,
       .extra = kLogin,
       .exit = 10,
       .stage = "rcpt",
       .hints = {"The server refused the sender address", "may not send as that sender"},
       .notHint = {"relaying", "Log in"}},
  };
  for (const TScenario& c : cases) {
    SCOPED_TRACE(c.name);
    // A script is one conversation, so the second form of output needs its own server and its own
    // connection.
    for (const bool json : {false, true}) {
      SCOPED_TRACE(json ? "json" : "pane");
      FakeSmtpServer::Options options;
      // No --ca-file is passed for this certificate, so the run must fail on its unknown
      // authority.
      if (c.tls == TP_SelfSigned)
        options.StartTls = TlsUpgrade(
            std::make_shared<TlsServerContext>(TestCerts().SelfCert, TestCerts().SelfKey));
      if (c.tls == TP_OtherName)
        options.StartTls = TlsUpgrade(
            std::make_shared<TlsServerContext>(TestCerts().OtherCert, TestCerts().OtherKey));
      // Must exist before the arguments are put together, since the port they name is known only
      // from the running server.
      FakeSmtpServer server(c.script, options);
      // The short timeout bounds the wait on scripts that end in "silence", where the server keeps
      // the connection but says nothing more.
      std::vector<std::string> args = {"--host",    "127.0.0.1", "--port", server.PortText(),
                                       "--from",    c.from,      "--to",   "to@example.test",
                                       "--timeout", "2000"};
      args = args + c.extra;
      // With the authority known, the name is the only thing left to refuse. Without this option
      // the run could fail on the authority instead, and the hint about the name would not be
      // tested.
      if (c.tls == TP_OtherName)
        args = args + std::vector<std::string>{"--ca-file", TestCerts().CaCert};
      if (json) args.push_back("--json");
      // The password goes in only when the extra options equal kLogin exactly. A scenario that
      // adds an option to kLogin would run with empty input, so this condition has to change along
      // with it.
      const TCliOutcome run = RunCli(args, c.extra == kLogin ? "secret\n" : "");
      // The scripts of the TLS cases end where the handshake fails.
      EXPECT_TRUE(server.Finish() || c.tls != TP_None) << server.ProblemText();
      EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
      // With --json the hints are part of the document, so standard error must stay empty even for
      // a failing run.
      if (json) {
        EXPECT_EQ(run.Err, "");
        // The value is a quoted string for a failed stage but a bare null when none failed, so the
        // quotes cannot be part of a common prefix.
        const std::string stage = *c.stage
                                      ? "\"first_failing_stage\": \"" + std::string(c.stage) + "\""
                                      : "\"first_failing_stage\": null";
        EXPECT_NE(run.Out.find(stage), std::string::npos) << run.Out;
        for (const char* part : c.json)
          EXPECT_NE(run.Out.find(part), std::string::npos) << part << run.Out;
        // Taken as a std::string copy because the escaping below changes it; the pane run compares
        // the same part unescaped.
        for (std::string part : c.hints) {
          // Escapes quotes as JSON does. In ("550 Unknown user") the first quote is at 1; the
          // backslash goes in there and moves the quote to 2, so the search resumes at 3, which is
          // q + 2. Resuming at q + 1 would find the same quote again without end.
          for (std::size_t q = part.find('"'); q != std::string::npos; q = part.find('"', q + 2))
            part.insert(q, "\\");
          EXPECT_NE(run.Out.find(part), std::string::npos) << part << run.Out;
        }
      } else {
        // Standard output is the pane alone; the hints go to standard error.
        EXPECT_EQ(run.Out.find("hint"), std::string::npos) << run.Out;
        EXPECT_NE(run.Out.find("Result : "), std::string::npos) << run.Out;
        for (const char* part : c.hints)
          EXPECT_NE(run.Err.find(part), std::string::npos) << part << run.Err;
        for (const char* part : c.notHint)
          EXPECT_EQ(run.Err.find(part), std::string::npos) << part << run.Err;
        // A scenario without hints promises a silent standard error, which here is the successful
        // --ehlo run. A failing scenario therefore has to list at least one of its hints.
        if (c.hints.empty()) {
          EXPECT_EQ(run.Err, "");
        }
        // Goes from line start to line start and relies on the output ending in a newline. For
        // "hint: a\nhint: b\n" the positions are 0, 8 and then 16, which is the size and ends the
        // loop.
        for (std::size_t pos = 0; pos < run.Err.size(); pos = run.Err.find('\n', pos) + 1)
          EXPECT_EQ(run.Err.compare(pos, 6, "hint: "), 0) << run.Err;
      }
    }
  }
}

// --quiet leaves standard error empty and the pane as it is.
TEST(CliHints, QuietPrintsThePaneAlone) {
  // The refused sender makes the default run print a hint, so there is something for --quiet to
  // hold back.
  const std::string script = kEhlo + "S: 250 8BITMIME\n" +
                             "C: MAIL FROM:<from@example.test>\nS: 550 5.7.1 not yours\n"
                             "C: RCPT TO:<to@example.test>\nS: 503 no\nC: DATA\nS: 503 no\n" +
                             kQuitOk;
  // Indexed by the bool of the loop: 0 is the default run, 1 the one with --quiet.
  std::string panes[2];
  for (const bool quiet : {false, true}) {
    FakeSmtpServer server(script);
    std::vector<std::string> args = {"--host", "127.0.0.1",         "--port", server.PortText(),
                                     "--from", "from@example.test", "--to",   "to@example.test"};
    if (quiet) args.push_back("--quiet");
    const TCliOutcome run = RunCli(args);
    server.Finish();
    EXPECT_EQ(run.Exit, 9);
    // Checks both directions: the quiet run must print nothing here, and the default run must
    // print something, or the comparison would prove little.
    EXPECT_EQ(run.Err.empty(), quiet) << run.Err;
    // The cut starts at the first newline. Output without one would make substr throw
    // std::out_of_range and fail the test.
    panes[quiet] = run.Out.substr(run.Out.find('\n'));  // past the time of the run
  }
  EXPECT_EQ(panes[0], panes[1]);
}

}  // namespace
}  // namespace qvx::test

namespace qvx::test {
namespace {

// The real server with STARTTLS: the probes that stop after EHLO and after TLS print, after the
// pane lines, its greeting, what EHLO offered before and after TLS, the TLS session and the
// certificate; the JSON document carries the same.
TEST(CliServerSummary, ProbesDescribeTheRealServer) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  // The login is set on the server's side only: the probes give no credentials, yet the summary
  // must list the AUTH mechanisms.
  SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = "wonder land";
  options.TlsCert = TestCerts().ServerCert;
  options.TlsKey = TestCerts().ServerKey;
  // One server takes all four runs, two levels in two output forms. The probes leave no mail
  // behind, so nothing has to be reset between them, and the check after the loop covers them
  // together.
  SmtpdHarness smtpd(options);
  for (const char* level : {"ehlo", "tls"}) {
    SCOPED_TRACE(level);
    const std::vector<std::string> args = {"--host",
                                           "127.0.0.1",
                                           "--port",
                                           smtpd.PortText(),
                                           "--from",
                                           "from@example.test",
                                           "--to",
                                           "to@example.test",
                                           "--starttls",
                                           "--ca-file",
                                           TestCerts().CaCert,
                                           "--stop-after",
                                           level};
    const TCliOutcome pane = RunCli(args);
    EXPECT_EQ(pane.Exit, 0) << pane.Out << pane.Err;
    const TCliOutcome json = RunCli(args + std::vector<std::string>{"--json"});
    EXPECT_EQ(json.Exit, 0) << json.Err;
    const std::vector<std::string> lines = pane.Lines();
    // An ASSERT, because lines[6] is read below and a shorter output would be indexed past its
    // end.
    ASSERT_GT(lines.size(), 6u) << pane.Out;
    EXPECT_EQ(lines[2], std::string("OK (stopped after ") + level + ", no mail sent)");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "Server");
    // Parts that contain line breaks also fix which lines follow each other, so SIZE and STARTTLS
    // must stand directly under the heading "EHLO before TLS". "TLSv1." leaves the minor version
    // open, and the name checked is the address given with --host.
    const std::string& out = pane.Out;
    for (const char* part :
         {"  Greeting: 220 ",
          "  EHLO before TLS:\n    SIZE: 33554432 bytes\n    STARTTLS: offered\n",
          "    AUTH: CRAM-MD5 LOGIN PLAIN\n", "  TLS: TLSv1.", "  Certificate:\n    Subject: ",
          "days left\n", "    SHA-256: ", "    Verification: verified (name checked: 127.0.0.1)"}) {
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
    // The TLS probe ends after the handshake; the EHLO probe asks again under TLS.
    const bool again = std::string(level) == "ehlo";
    // Compared with the flag instead of simply expected, so the section must appear for the EHLO
    // probe and must be absent for the TLS probe.
    EXPECT_EQ(
        out.find("  EHLO after TLS:\n    SIZE: 33554432 bytes\n    STARTTLS: not offered\n") !=
            std::string::npos,
        again)
        << out;
    // The same two-way check in the document; the EHLO before TLS is expected at both levels, as
    // "after_tls": false in the list below.
    EXPECT_EQ(json.Out.find("\"after_tls\": true") != std::string::npos, again);
    for (const char* part :
         {"\"server\": {", "\"after_tls\": false", "\"size\": 33554432", "\"starttls\": true",
          "\"PLAIN\"", "\"days_left\": ", "\"protocol\": \"TLSv1."}) {
      EXPECT_NE(json.Out.find(part), std::string::npos) << part << "\n" << json.Out;
    }
  }
  EXPECT_TRUE(smtpd.Messages().empty());
}

// TLS from the first byte: the EHLO probe's one EHLO is under TLS; the TLS probe ends before
// any EHLO, and the summary says so.
TEST(CliServerSummary, ImplicitTlsProbes) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness::Options options;
  options.TlsCert = TestCerts().ServerCert;
  options.TlsKey = TestCerts().ServerKey;
  options.ImplicitTls = true;
  SmtpdHarness smtpd(options);
  // Pairs the level at which the probe stops with what the summary must say about EHLO.
  const struct {
    const char* level;
    const char* ehlo;
  } cases[] = {
      {"ehlo", "  EHLO after TLS:\n    SIZE: 33554432 bytes\n"},
      {"tls", "  EHLO: not sent (the run ended before it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // No sender or recipient is given, since both levels end before MAIL.
    const TCliOutcome run = RunCli({"--host", "127.0.0.1", "--port", smtpd.PortText(), "--tls",
                                    "--ca-file", TestCerts().CaCert, "--stop-after", c.level});
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    EXPECT_NE(run.Out.find(c.ehlo), std::string::npos) << run.Out;
    // With --tls there is no plain phase, so no EHLO may be listed under that heading.
    EXPECT_EQ(run.Out.find("before TLS"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("  TLS: TLSv1."), std::string::npos) << run.Out;
  }
}

}  // namespace
}  // namespace qvx::test

namespace qvx::test {
namespace {

// The program's output when it runs on a terminal: a pseudo-terminal for all three standard
// streams, read until the program ends (killed after 60 s).
TCliOutcome RunCliOnTerminal(const std::vector<std::string>& args) {
  // execv wants pointers to non-const characters but does not write through them, hence the casts.
  // The pointers refer to the strings in args, which outlive the call, and the list is built
  // before the fork so that the child has nothing left to do but execute.
  std::vector<char*> argv{const_cast<char*>(QVX_CLI_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  int master = -1;
  // The child gets the terminal's other end as standard input, output and error. Both output
  // streams therefore arrive mixed in Out, Err stays empty, and the terminal turns "\n" into
  // "\r\n".
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  // Only the child gets here. If execv fails it leaves through _exit, which skips the exit
  // handlers and the stream buffers copied from the test process; 127 then shows as the exit
  // status.
  if (pid == 0) {
    ::execv(QVX_CLI_PATH, argv.data());
    ::_exit(127);
  }
  TCliOutcome run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 200 ms at a time, so the deadline is looked at again even when the program
    // prints nothing.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has gone
    run.Out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running, as after the deadline. It is then
  // killed and waited for, so that status is filled in and no zombie is left.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // A death by signal is reported as shells do it, 128 plus the signal: the kill above (SIGKILL,
  // 9) gives 137.
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A message over 1 MiB draws its progress on a terminal and nothing elsewhere; a small one
// draws nothing anywhere.
TEST(CliProgress, ALargeMessageShowsItsProgressOnATerminalOnly) {
  // The body text goes into the mail twice, as the body and inside the attached settings file. 700
  // KiB thus makes at least 1400 KiB, over the 1 MiB limit, while 1000 bytes stay far below it.
  const struct {
    const char* name;
    std::size_t bodyBytes;
    bool terminal;
    bool drawn;
  } cases[] = {
      {"large on a terminal", 700 * 1024, true, true},
      {"large into a pipe", 700 * 1024, false, false},
      {"small on a terminal", 1000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    FakeSmtpServer server(kEhlo + "S: 250 8BITMIME\n" + kMailOk + kAfterMail);
    const std::string settings = dir.File("Setting.txt");
    // The body field, and the settings file attached to the mail, make it large.
    WriteFile(settings, "127.0.0.1\r\n" + server.PortText() +
                            "\r\n\r\n\r\nfrom@example.test\r\nto@example.test\r\n\r\n\r\nBig\r\n" +
                            std::string(c.bodyBytes, 'x') + "\r\nFalse\r\nFalse\r\n");
    // Server, port, addresses and body all come from the settings file, so the server has to be
    // running before that file is written.
    const std::vector<std::string> args = {"--settings", settings};
    const TCliOutcome run = c.terminal ? RunCliOnTerminal(args) : RunCli(args);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    // On the terminal the streams are merged into Out; through pipes the progress could only show
    // up on standard error.
    const std::string& shown = c.terminal ? run.Out : run.Err;
    // One comparison serves both outcomes: the text must be there when c.drawn is true and missing
    // when it is false.
    EXPECT_EQ(shown.find("sending the message: ") != std::string::npos, c.drawn) << shown;
    if (!c.terminal) {
      EXPECT_EQ(run.Err, "");
    }
    // Each redraw starts with a carriage return. The pattern accepts after it either the finished
    // line at 100% or nothing, then any blanks used to wipe older text, and a line end with or
    // without the "\r" the terminal adds.
    if (c.drawn) {
      EXPECT_TRUE(std::regex_search(shown, std::regex("\r(sending the message: \\d+\\.\\d MiB of "
                                                      "\\d+\\.\\d MiB \\(100%\\), \\d+\\.\\d "
                                                      "MiB/s)? *\r?\n")))
          << shown;
    }
  }
}

// The arguments are bytes sent, bytes in total and elapsed milliseconds.
TEST(CliProgress, LineText) {
  // 512 KiB of 2 MiB is a quarter, and 0.5 MiB in 500 ms makes 1.0 MiB/s.
  EXPECT_EQ(TProgressLine::Text(512 * 1024, 2 * 1024 * 1024, 500),
            "sending the message: 0.5 MiB of 2.0 MiB (25%), 1.0 MiB/s");
  // With no time elapsed there is no rate to work out, so the line ends after the percentage.
  EXPECT_EQ(TProgressLine::Text(0, 2 * 1024 * 1024, 0),
            "sending the message: 0.0 MiB of 2.0 MiB (0%)");
}

}  // namespace
}  // namespace qvx::test
