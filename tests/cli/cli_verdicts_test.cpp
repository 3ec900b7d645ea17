// What the command line says about the refusals real servers give in their usual
// configurations: each row plays the server's own reply texts (Postfix with Dovecot SASL,
// Dovecot submission, Exim) and asserts the exit status, what the hints must and must not say,
// and for the logins how many AUTH commands reached the wire. Internationalised addresses are
// checked on the wire: A-labels for a domain, SMTPUTF8 for a local part outside ASCII.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/hosts_file.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

// The default empty input suits runs that read nothing from it; a login run passes the password
// here as one line, because --password-stdin takes it from standard input.
TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  return RunCliProgram(QVX_CLI_PATH, args, input);
}

// The call rfind(..., 0) == 0 is a prefix test, so only lines that begin a login count. The
// client's answer to a CRAM-MD5 challenge is a line of its own without "AUTH " and is left out: a
// CRAM-MD5 attempt followed by AUTH PLAIN gives 2, not 3.
std::size_t AuthCommands(const FakeSmtpServer& server) {
  const std::vector<std::string> lines = server.ReceivedLines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("AUTH ", 0) == 0; }));
}

// Script pieces are joined in wire order. "S:" is a line the server sends, "C:" a client line
// given in full, "C*" only the start of one, as the client's EHLO name is not fixed here. The
// piece stops right after EHLO, so whatever follows it must supply the EHLO reply. It must also
// stay above the constants built from it, since they are initialised in order of definition.
const std::string kGreet = "S: 220 mx.example.test ESMTP Postfix\nC* EHLO \n";
// Offers neither AUTH, STARTTLS, SIZE nor SMTPUTF8, so MAIL FROM comes without parameters and
// matches the full line in kMailOk.
const std::string kPlainEhlo = kGreet + "S: 250-mx.example.test\nS: 250 8BITMIME\n";
// Fits only after an EHLO reply without SIZE; where SIZE is offered the client adds a SIZE=
// parameter, and the rows use a "C*" step instead.
const std::string kMailOk = "C: MAIL FROM:<from@example.test>\nS: 250 2.1.0 Ok\n";
const std::string kRcptOk = "C: RCPT TO:<to@example.test>\nS: 250 2.1.5 Ok\n";
// The "data" step stands for the message body between the 354 and the final 250; without it the
// script would have no place for the message lines.
const std::string kDataOk =
    "C: DATA\nS: 354 End data with <CR><LF>.<CR><LF>\ndata\n"
    "S: 250 2.0.0 Ok: queued as 4Xk1\n";
// The client sends DATA even after its only recipient was refused, so the refusal scripts need
// this step before QUIT. The 554 means no message body follows, hence no "data" step.
const std::string kNoRecipients = "C: DATA\nS: 554 5.5.1 Error: no valid recipients\n";
const std::string kQuit = "C: QUIT\nS: 221 2.0.0 Bye\neof\n";
// Postfix with Dovecot SASL offers all three; Dovecot cannot check CRAM-MD5 against hashed
// passwords, so a right password may fail there and a wrong one fails everywhere.
const std::string kAuthOffered =
    kGreet + "S: 250-mx.example.test\nS: 250 AUTH PLAIN LOGIN CRAM-MD5\n";
// The empty "C* " step accepts any response line, since that line depends on the user and
// password. The piece ends before the server's verdict, which the row appends, for example
// kAuthFailed.
const std::string kCram =
    "C: AUTH CRAM-MD5\nS: 334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\nC* \n";
const std::string kAuthFailed =
    "S: 535 5.7.8 Error: authentication failed: authentication failure\n";
// The password is not among the arguments: the loop below looks for --password-stdin and then
// feeds the password through the input.
const std::vector<std::string> kLogin = {"--user", "alice", "--password-stdin"};

// A session whose one recipient gets `reply`: no valid recipients, then QUIT.
std::string RcptRefused(const std::string& reply) {
  // The reply is a bare single line such as "454 4.7.1 ..."; the "S: " and the line end are added
  // here. MAIL FROM succeeds first, so the refusal under test is the recipient's alone.
  return kPlainEhlo + kMailOk + "C: RCPT TO:<to@example.test>\nS: " + reply + "\n" + kNoRecipients +
         kQuit;
}

// The rows use designated initialisers, which must follow the order of these fields. A new field
// needs a default, or each row that leaves it out may draw a warning, and it must be placed where
// the existing rows keep their order.
struct TRow {
  const char* name;
  std::string script;
  // Added after the common arguments, so an option repeated here replaces the common one: the row
  // with --timeout 5 expects "(5 ms)" in the hint, not the common 2000.
  std::vector<std::string> extra = {};
  // Each row sets this itself. A refused login decides the status even when later steps differ:
  // the Exim row expects 8 although its mail is accepted, and the Dovecot rows expect 8 although
  // the recipient is refused too. One refused recipient out of three still gives 10.
  int exit;
  // Each part is searched for on its own, so the order does not matter, and an empty list checks
  // nothing.
  std::vector<const char*> says = {};     // parts of the hints
  std::vector<const char*> notSays = {};  // what no hint may say
  // 0 is a real expectation, that no login was tried at all, and so differs from -1.
  int auths = -1;                         // AUTH commands on the wire; -1: not counted
  // Several recipients go in one string separated by semicolons, and the script then needs one
  // RCPT step for each.
  const char* to = "to@example.test";
  bool tls = false;    // the script's "starttls" step is served
  bool finish = true;  // the script plays to its end (false: the client leaves early)
};

// One row per case of the table: the server's reply, the exit status and the hint's meaning.
TEST(CliVerdicts, RefusalsOfRealServersGetTheirTrueHint) {
  // Built inside the test body, so the certificates are asked for when the test runs and not
  // during static initialisation. Scripts carry on with RCPT and DATA after a refused MAIL FROM
  // because the client still sends them. The login rows fix when a second attempt is due: a 535 to
  // CRAM-MD5 is followed by AUTH PLAIN, two commands in all, while a 535 to PLAIN ends the login
  // even where LOGIN is offered, so one.
  const TRow rows[] = {
      {.name = "Postfix: 454 4.7.1 Relay access denied without a login",
       .script = RcptRefused("454 4.7.1 <to@example.test>: Relay access denied"),
       .exit = 10,
       .says = {"relays mail to other domains only for logged-in users", "Log in"},
       .notSays = {"greylisting", "trying again later"}},
      {.name = "Postfix: 530 Must issue a STARTTLS command first",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 STARTTLS\n" +
                 "C: MAIL FROM:<from@example.test>\n"
                 "S: 530 5.7.0 Must issue a STARTTLS command first\n"
                 "C: RCPT TO:<to@example.test>\nS: 530 5.7.0 Must issue a STARTTLS command first\n"
                 "C: DATA\nS: 530 5.7.0 Must issue a STARTTLS command first\n" +
                 kQuit,
       .exit = 9,
       .says = {"The server wants TLS first", "Add --starttls."},
       .notSays = {"Give a user name and password", "wants a login"}},
      {.name = "Postfix: HELO name refused at RCPT (smtpd_delay_reject)",
       .script =
           RcptRefused("504 5.5.2 <vm>: Helo command rejected: need fully-qualified hostname"),
       .exit = 10,
       .says = {"the name this computer gave in EHLO", "--ehlo NAME"},
       .notSays = {"recipient's address"}},
      {.name = "Postfix: 421 No client certificate presented after the handshake",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 STARTTLS\nC: STARTTLS\n"
                          "S: 220 2.0.0 Ready to start TLS\nstarttls\nC* EHLO \n"
                          "S: 421 4.7.1 mx.example.test Error: No client certificate presented\n"
                          "close\n",
       .extra = {"--starttls", "--ca-file", TestCerts().CaCert},
       .exit = 6,
       .says = {"takes only clients that show a certificate",
                "Give a certificate the server trusts with --cert and --key"},
       .notSays = {"trying again later", "never came"},
       .tls = true,
       .finish = false},
      {.name = "Postfix: 421 Client certificate not trusted",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 STARTTLS\nC: STARTTLS\n"
                          "S: 220 2.0.0 Ready to start TLS\nstarttls\nC* EHLO \n"
                          "S: 421 4.7.1 mx.example.test Error: Client certificate not trusted\n"
                          "close\n",
       .extra = {"--starttls", "--ca-file", TestCerts().CaCert},
       .exit = 6,
       .says = {"did not trust the client certificate", "--cert and --key"},
       .notSays = {"trying again later", "never came"},
       .tls = true,
       .finish = false},
      {.name = "530 Authentication required after a refused login",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 AUTH PLAIN\nC* AUTH PLAIN \n" +
                 kAuthFailed +
                 "C: MAIL FROM:<from@example.test>\nS: 530 5.7.0 Authentication required\n"
                 "C: RCPT TO:<to@example.test>\nS: 530 5.7.0 Authentication required\n"
                 "C: DATA\nS: 530 5.7.0 Authentication required\n" +
                 kQuit,
       .extra = kLogin,
       .exit = 8,
       .says = {"wants a login first", "no login succeeded"},
       .notSays = {"policy does not take mail", "Use the address that belongs"},
       .auths = 1},
      {.name = "530 5.5.1 Must issue an AUTH command first, no login made",
       .script = kPlainEhlo +
                 "C: MAIL FROM:<from@example.test>\n"
                 "S: 530 5.5.1 Invalid command: Must issue an AUTH command first\n"
                 "C: RCPT TO:<to@example.test>\n"
                 "S: 530 5.5.1 Invalid command: Must issue an AUTH command first\n"
                 "C: DATA\nS: 530 5.5.1 Invalid command: Must issue an AUTH command first\n" +
                 kQuit,
       .exit = 9,
       .says = {"wants a login first", "Give a user name and password"},
       .notSays = {"Check the sender address"}},
      {.name = "Postfix: Sender address rejected: not logged in",
       .script =
           RcptRefused("553 5.7.1 <from@example.test>: Sender address rejected: not logged in"),
       .exit = 10,
       .says = {"only from a logged-in user", "Log in"},
       .notSays = {"may not send as that sender"}},
      {.name = "Postfix: 452 4.5.3 too many recipients (smtpd_recipient_limit 2)",
       .script = kPlainEhlo + kMailOk + "C: RCPT TO:<a@example.test>\nS: 250 2.1.5 Ok\n" +
                 "C: RCPT TO:<b@example.test>\nS: 250 2.1.5 Ok\n" +
                 "C: RCPT TO:<c@example.test>\nS: 452 4.5.3 Error: too many recipients\n" +
                 kDataOk + kQuit,
       .exit = 10,
       .says = {"at most 2 recipients per message", "Send the rest in another message"},
       .notSays = {"trying again later"},
       .to = "a@example.test;b@example.test;c@example.test"},
      {.name = "Postfix: 552 5.3.4 over the SIZE offered",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 SIZE 2000\n" +
                 "C* MAIL FROM:<from@example.test> SIZE=\n"
                 "S: 552 5.3.4 Message size exceeds fixed limit\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 5.5.1 Error: need MAIL command\n"
                 "C: DATA\nS: 503 5.5.1 Error: need RCPT command\n" +
                 kQuit,
       .exit = 9,
       .says = {"at most 2000 bytes, by its SIZE, and this message is "}},
      {.name = "a SIZE too large to be a number: only the message's size is named",
       .script = kGreet + "S: 250-mx.example.test\nS: 250 SIZE 99999999999999999999999\n" +
                 "C* MAIL FROM:<from@example.test> SIZE=\n"
                 "S: 552 5.3.4 Message size exceeds fixed limit\n"
                 "C: RCPT TO:<to@example.test>\nS: 503 5.5.1 Error: need MAIL command\n"
                 "C: DATA\nS: 503 5.5.1 Error: need RCPT command\n" +
                 kQuit,
       .exit = 9,
       .says = {"larger than the server takes (this message is "},
       .notSays = {"at most"}},
      {.name = "Postfix+Dovecot: wrong password, two attempts",
       .script = kAuthOffered + kCram + kAuthFailed + "C* AUTH PLAIN \n" + kAuthFailed + kMailOk +
                 "C: RCPT TO:<to@example.test>\nS: 554 5.7.1 <to@example.test>: Relay access "
                 "denied\n" +
                 kNoRecipients + kQuit,
       .extra = kLogin,
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .notSays = {"trying again later may work"},
       .auths = 2},
      {.name = "Postfix+Dovecot: unknown user, the second attempt deferred",
       .script = kAuthOffered + kCram + kAuthFailed +
                 "C* AUTH PLAIN \nS: 454 4.7.0 Temporary authentication failure\n" + kMailOk +
                 "C: RCPT TO:<to@example.test>\nS: 554 5.7.1 <to@example.test>: Relay access "
                 "denied\n" +
                 kNoRecipients + kQuit,
       .extra = kLogin,
       .exit = 8,
       .says = {"the user name or password is wrong", "Repeated failed logins often cause it"},
       .notSays = {"trying again later may work"},
       .auths = 2},
      {.name = "Exim: 535 Incorrect authentication data ends the login",
       .script = "S: 220 mx.example.test ESMTP Exim 4.96\nC* EHLO \nS: 250-mx.example.test Hello\n"
                 "S: 250 AUTH PLAIN LOGIN\nC* AUTH PLAIN \nS: 535 Incorrect authentication data\n" +
                 kMailOk + kRcptOk + kDataOk + kQuit,
       .extra = kLogin,
       .exit = 8,
       .says = {"the user name or password is wrong"},
       .auths = 1},
      {.name = "a greeting slower than the time-out",
       .script = "wait 300\nS: 220 mx.example.test ESMTP\n",
       .extra = {"--timeout", "5"},
       .exit = 5,
       .says = {"within the time-out (5 ms)", "silent on this port",
                "waits for a TLS handshake first", "use --tls"},
       .notSays = {"seems to wait"},
       .finish = false},
      {.name = "a silent port",
       .script = "silence\n",
       .extra = {"--timeout", "300"},
       .exit = 5,
       .says = {"within the time-out (300 ms)", "silent on this port", "TLS handshake"}},
      {.name = "a recipient with a local part outside ASCII, no SMTPUTF8 offered",
       .script = kPlainEhlo + kQuit,
       .exit = 9,
       .says = {"j\xC3\xB6rg@example.test needs SMTPUTF8", "does not offer", "no mail was sent"},
       .notSays = {"bare address"},
       .to = "j\xC3\xB6rg@example.test"},
      {.name = "the same stopping after RCPT: no MAIL FROM either",
       .script = kPlainEhlo + kQuit,
       .extra = {"--stop-after", "rcpt"},
       .exit = 9,
       .says = {"j\xC3\xB6rg@example.test needs SMTPUTF8"},
       .to = "j\xC3\xB6rg@example.test"},
      {.name = "STARTTLS asked for, credentials, a server that answers only HELO",
       .script = "S: 220 mx.example.test\nC* EHLO \nS: 502 5.5.2 Error: command not recognized\n"
                 "C* HELO \nS: 250 mx.example.test\n" +
                 kMailOk + kRcptOk + kDataOk + kQuit,
       .extra = {"--starttls", "--user", "alice", "--password-stdin"},
       .exit = 7,
       .says = {"took only HELO", "no login was tried", "in clear"},
       .notSays = {"the password was not sent"},
       .auths = 0},
  };
  // Each row gets its own server and its own run of the program, and the checks are EXPECT, so one
  // failing row does not hide the others.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSmtpServer::Options options;
    // The TLS rows pass the matching CA file in their extra arguments, so the handshake succeeds
    // and the 421 about the client's certificate is what the client meets.
    if (row.tls)
      options.StartTls = TlsUpgrade(
          std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
    // Created before the arguments are put together, because they need its port.
    FakeSmtpServer server(row.script, options);
    std::vector<std::string> args = {
        "--host", "127.0.0.1", "--port", server.PortText(), "--from", "from@example.test", "--to",
        row.to,   "--timeout", "2000"};
    // Must come after the common arguments, so that a row's own --timeout is the later one and
    // takes effect.
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    // Looks at the finished argument list rather than comparing with kLogin, because the HELO-only
    // row spells out its login options itself.
    const bool login = std::find(args.begin(), args.end(), "--password-stdin") != args.end();
    const TCliOutcome run = RunCli(args, login ? "secret\n" : "");
    // Asked for only after the program has ended, and kept in a variable because a row may allow
    // an unfinished script.
    const bool finished = server.Finish();
    // With finish set to false both outcomes pass: the client may or may not play the script out
    // before it leaves.
    EXPECT_TRUE(finished || !row.finish) << server.ProblemText();
    // The program's output is printed on failure, as the status alone does not show which hint was
    // chosen.
    EXPECT_EQ(run.Exit, row.exit) << run.Out << run.Err;
    for (const char* part : row.says)
      EXPECT_NE(run.Err.find(part), std::string::npos) << part << "\n" << run.Err;
    // The whole error output is searched, not just the hint, so a forbidden phrase must not turn
    // up in any other message there, including a server reply if it is repeated.
    for (const char* part : row.notSays)
      EXPECT_EQ(run.Err.find(part), std::string::npos) << part << "\n" << run.Err;
    // Without this guard the -1 would turn into a huge unsigned number in the cast and the
    // comparison would fail.
    if (row.auths >= 0) {
      EXPECT_EQ(AuthCommands(server), static_cast<std::size_t>(row.auths)) << server.Received();
    }
  }
}

// The wire of internationalised addresses: a domain outside ASCII goes out as its A-labels and
// needs nothing of the server; a local part outside ASCII goes out in UTF-8 with SMTPUTF8 on
// MAIL FROM, also in the header (display names stay encoded words), and SIZE counts that form.
TEST(CliVerdicts, InternationalisedAddressesOnTheWire) {
  // Each case gives the recipient as typed and the three places where it shows: the envelope
  // command, the MAIL FROM parameters and the message header. The expected MAIL FROM holds no SIZE
  // because its value depends on the composed message and is checked separately.
  const struct {
    const char* name;
    // The literals with "b\xC3\xBC" are split before "cher" because a hex escape takes in every
    // hex digit after it, and c is one. "j\xC3\xB6rg" needs no split, as r is not a hex digit.
    const char* to;
    // False puts 8BITMIME in place of SMTPUTF8 in the EHLO reply, which shows that a domain
    // outside ASCII alone does not need the extension.
    bool utf8Offered;
    const char* mail;      // MAIL FROM as sent, SIZE left out
    const char* rcpt;      // RCPT TO as sent
    // Looked for as a part of the To line. The display-name case starts at the space before the
    // address, so the encoded form of the name is left open.
    const char* headerTo;  // the To line of the message
  } cases[] = {
      {"a domain outside ASCII",
       "to@b\xC3\xBC"
       "cher.example",
       false, "MAIL FROM:<from@example.test>", "RCPT TO:<to@xn--bcher-kva.example>",
       "To: to@xn--bcher-kva.example"},
      {"a local part outside ASCII",
       "j\xC3\xB6rg@b\xC3\xBC"
       "cher.example",
       true, "MAIL FROM:<from@example.test> SMTPUTF8",
       "RCPT TO:<j\xC3\xB6rg@xn--bcher-kva.example>", "To: j\xC3\xB6rg@xn--bcher-kva.example"},
      {"with a display name outside ASCII", "J\xC3\xB6rg <j\xC3\xB6rg@example.test>", true,
       "MAIL FROM:<from@example.test> SMTPUTF8", "RCPT TO:<j\xC3\xB6rg@example.test>",
       " <j\xC3\xB6rg@example.test>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MAIL and RCPT are matched by their start only, since the exact lines are compared below,
    // where a mismatch is shown in full. SIZE is always offered, so the client has to state a
    // size.
    FakeSmtpServer server(kGreet + "S: 250-mx.example.test\nS: 250-SIZE 1000000\nS: 250 " +
                          (c.utf8Offered ? "SMTPUTF8" : "8BITMIME") + "\nC* MAIL FROM:\n" +
                          "S: 250 2.1.0 Ok\nC* RCPT TO:\nS: 250 2.1.5 Ok\n" + kDataOk + kQuit);
    const TCliOutcome run = RunCli({"--host", "127.0.0.1", "--port", server.PortText(), "--from",
                                    "from@example.test", "--to", c.to, "--timeout", "2000"});
    // An ASSERT, because the checks below index into the received lines and need a complete
    // session. It leaves the whole test, so later cases do not run after a failure here.
    ASSERT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
    const std::vector<std::string> lines = server.ReceivedLines();
    ASSERT_GE(lines.size(), 3u);
    const std::string& mail = lines[1];
    const std::size_t sizeAt = mail.find(" SIZE=");
    ASSERT_NE(sizeAt, std::string::npos) << mail;
    // The search starts one past the space that opens " SIZE=", or it would find that same space.
    // The result is npos when SIZE is the last parameter.
    const std::size_t sizeEnd = mail.find(' ', sizeAt + 1);
    EXPECT_EQ(mail.substr(0, sizeAt) + (sizeEnd == std::string::npos ? "" : mail.substr(sizeEnd)),
              c.mail);
    EXPECT_EQ(lines[2], c.rcpt);
    // SIZE is the composed message: its lines with their line ends, before dot-stuffing.
    std::size_t bytes = 0;
    bool headerFound = false;
    for (const std::string& line : server.DataLines()) {
      // Adds 2 for the CR LF and takes off the dot that stuffing put in front. "Hello" counts 5 +
      // 2 = 7; "..x" on the wire was ".x" in the message and counts 3 + 2 - 1 = 4.
      bytes += line.size() + 2 - (line.rfind("..", 0) == 0 ? 1 : 0);
      // Once true it stays true. The address must stand on the same line as "To: ", so a header
      // folded before the address would not be found.
      headerFound =
          headerFound || (line.rfind("To: ", 0) == 0 && line.find(c.headerTo) != std::string::npos);
    }
    // The 6 is the length of " SIZE=". With SIZE=400 before SMTPUTF8, sizeAt is 29 and sizeEnd 38,
    // so the value starts at 35 and has 38 - 29 - 6 = 3 characters. It is compared as text with
    // the counted bytes.
    EXPECT_EQ(mail.substr(sizeAt + 6,
                          sizeEnd == std::string::npos ? std::string::npos : sizeEnd - sizeAt - 6),
              std::to_string(bytes));
    EXPECT_TRUE(headerFound) << c.headerTo;
  }
}

// --host outside ASCII is resolved as its A-labels: with a hosts file that knows only the
// A-label form, the connection is made.
TEST(CliVerdicts, HostOutsideAsciiIsResolvedAsItsALabels) {
  // A non-empty reason means the hosts file cannot be put in place here; the test is then skipped
  // with that reason instead of failing on name resolution.
  if (const std::string why = HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Only the A-label spelling is listed, so a lookup of the name as typed would find no entry
  // here. The address is the loopback one, where the fake server is reached.
  const THostsFile hosts{"idn", "127.0.0.1 localhost\n127.0.0.1 xn--bcher-kva.quenvarox.test\n",
                         false};
  // The program has to be started inside this callback, as the lookup it makes is the one that
  // must see the hosts file.
  WithHostsFile(hosts, [] {
    FakeSmtpServer server("\n" + GreetEhlo("fake.test") + fake_test::kAcceptingTail);
    // The host is given in UTF-8, unlike the entry in the hosts file, so the conversion is left to
    // the program.
    const TCliOutcome run = RunCli({"--host",
                                    "b\xC3\xBC"
                                    "cher.quenvarox.test",
                                    "--port", server.PortText(), "--from", "from@example.test",
                                    "--to", "to@example.test", "--timeout", "2000"});
    // A script played to its end shows that the connection reached this server, which a zero exit
    // status alone would not tell.
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  });
}

}  // namespace
}  // namespace qvx::test
