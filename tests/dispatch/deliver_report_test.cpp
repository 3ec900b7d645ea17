/*
 * Runs ZVR_Email::DeliverMessage against a scripted SMTP server on the loopback address and
 * compares the report text and the returned flag with what each script should lead to. A script
 * holds the server's replies and the client's expected commands; Finish and Unconsumed then show
 * whether the client kept to it and sent nothing beyond it. The report lists the failures in the
 * order of the session, so script and report have to be changed together. The last test replaces
 * the global DefaultTlsClass to make the handshake throw, and has to put it back.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "dispatch/zvr_network.h"
#include "net/errors.h"
#include "net/ssl.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx::test {
namespace {

// "??" followed by "-" would be a trigraph.
const std::string kUnknown = std::string(
    "?"
    "?"
    "?-");

const TStringList kMessage{"Subject: test", "", "body"};
// 13 + 0 + 4 bytes of lines, each plus CR LF.
constexpr const char* kMailFrom = "C: MAIL FROM:<from@x> SIZE=23\n";

// Greeting and EHLO; SIZE is offered so MAIL FROM carries the message size.
std::string Opening() {
  // "C*" matches the start of a line and "C:" a whole one: the name after EHLO is not fixed here.
  return "S: 220 mx.test\nC* EHLO \nS: 250-mx.test\nS: 250 SIZE 1000000\n";
}

struct DeliverCase {
  const char* name;
  std::string to, cc, bcc;
  std::string sender = "from@x";
  std::string script;  // after Opening()
  // The OK line is written once the data is accepted: refusals of sender and recipients stand
  // before it, a failed QUIT after it.
  std::string report;
  // True only if no stage failed. With a refused sender the mail can still be accepted, and the
  // report then holds an OK line while this is false.
  bool result;
};

TEST(DeliverMessage, ReportScenarios) {
  const std::string& dataOk = mx::kDataOk;
  const std::string& quitOk = mx::kQuitOkCoded;
  // Each address list is split at ";" alone, so "c@x, d@x" goes out as one address; empty entries
  // and a bare "" give no RCPT. A refusal ends its own list only: with a@x;b@x;c@x and b@x
  // refused, c@x is never sent, while CC and BCC are still tried. A run without recipients still
  // sends DATA and leaves the refusal to the server.
  const DeliverCase cases[] = {
      {"every step succeeds", "to@x", "\"\"", "", "from@x",
       std::string(kMailFrom) + "S: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n" + dataOk + quitOk,
       "\r\nOK", true},
      {"sender refused, recipients and data accepted", "to@x", "", "", "from@x",
       std::string(kMailFrom) + "S: 553 5.1.8 bad sender\nC: RCPT TO:<to@x>\nS: 250 ok\n" + dataOk +
           quitOk,
       "\r\nSMTP ERROR: MailFrom:Permanent Failure-Bad sender's system address\r\nOK", false},
      {"\";\" separates, spaces trimmed; \",\" does not separate", "a@x ;  b@x", "c@x, d@x", "",
       "from@x",
       std::string(kMailFrom) +
           "S: 250 ok\nC: RCPT TO:<a@x>\nS: 250 ok\nC: RCPT TO:<b@x>\nS: 250 ok\n"
           "C: RCPT TO:<c@x, d@x>\nS: 250 ok\n" +
           dataOk + quitOk,
       "\r\nOK", true},
      {"apostrophes and quotes removed, display names dropped", "o'brien@x",
       "\"Novak, Jan\" <jan@x>", "'Eva' <eva@x>; <bcc@x>", "from@x",
       std::string(kMailFrom) +
           "S: 250 ok\nC: RCPT TO:<obrien@x>\nS: 250 ok\nC: RCPT TO:<jan@x>\nS: 250 ok\n"
           "C: RCPT TO:<eva@x>\nS: 250 ok\nC: RCPT TO:<bcc@x>\nS: 250 ok\n" +
           dataOk + quitOk,
       "\r\nOK", true},
      {"second of three To refused: third skipped, CC and BCC still added", "a@x;b@x;c@x", "d@x",
       "e@x", "from@x",
       std::string(kMailFrom) +
           "S: 250 ok\nC: RCPT TO:<a@x>\nS: 250 ok\nC: RCPT TO:<b@x>\nS: 550 5.1.1 unknown\n"
           "C: RCPT TO:<d@x>\nS: 250 ok\nC: RCPT TO:<e@x>\nS: 250 ok\n" +
           dataOk + quitOk,
       "\r\nSMTP ERROR: MailTo:Permanent Failure-Bad destination mailbox address\r\nOK", false},
      {"refusals in two lists give two MailTo lines", "a@x;b@x", "c@x;d@x", "", "from@x",
       std::string(kMailFrom) +
           "S: 250 ok\nC: RCPT TO:<a@x>\nS: 550 5.1.1 unknown\nC: RCPT TO:<c@x>\nS: 452 4.5.3 too "
           "many\n" +
           dataOk + quitOk,
       "\r\nSMTP ERROR: MailTo:Permanent Failure-Bad destination mailbox address"
       "\r\nSMTP ERROR: MailTo:Persistent Transient Failure-Too many recipients\r\nOK",
       false},
      {"no recipients at all: DATA refused and reported, QUIT follows", "", "", ";;", "from@x",
       std::string(kMailFrom) + "S: 250 ok\nC: DATA\nS: 554 5.5.1 no valid recipients\n" + quitOk,
       "\r\nSMTP ERROR: MailData:Permanent Failure-Invalid command", false},
      {"QUIT answered with something other than 221", "to@x", "", "", "from@x",
       std::string(kMailFrom) + "S: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n" + dataOk +
           "C: QUIT\nS: 500 5.5.2 what\neof\n",
       "\r\nOK\r\nSMTP ERROR: Logout:Permanent Failure-Syntax error", false},
      {"data refused after transfer", "to@x", "", "", "from@x",
       std::string(kMailFrom) +
           "S: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\ndata\n"
           "S: 552 5.3.4 too big\n" +
           quitOk,
       "\r\nSMTP ERROR: MailData:Permanent Failure-Message too big for system", false},
      {"sender with a line break: refused unsent, the run goes on", "to@x", "", "",
       "from@x\r\nRSET", "C: RCPT TO:<to@x>\nS: 250 ok\n" + dataOk + quitOk,
       "\r\nSMTP ERROR: MailFrom:" + kUnknown + "Other undefined Status\r\nOK", false},
      // The lost reply ends the session: nothing more is sent on the closed connection.
      {"server closes after the EHLO reply", "to@x", "", "", "from@x", "close\n",
       "\r\nSMTP ERROR: MailFrom:" + kUnknown + "Other undefined Status", false},
  };
  for (const DeliverCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(Opening() + c.script);
    // Old text in the report must be replaced, not appended to.
    std::string report = "stale";
    const bool result =
        ZVR_Email::DeliverMessage("127.0.0.1", server.PortText(), "", "", false, false, c.sender,
                                  c.to, c.cc, c.bcc, kMessage, report);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

TEST(DeliverMessage, DataArrivesAsGiven) {
  FakeSmtpServer server(Opening() + kMailFrom +
                        "S: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\ndata\nS: 250 "
                        "ok\nC: QUIT\nS: 221 bye\n");
  std::string report;
  EXPECT_TRUE(ZVR_Email::DeliverMessage("127.0.0.1", server.PortText(), "", "", false, false,
                                        "from@x", "to@x", "", "", kMessage, report));
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  // The server's lines must equal the caller's list, the empty line between header and body
  // included.
  EXPECT_EQ(server.DataLines(), kMessage.Items());
}

struct OpenFailCase {
  const char* name;
  std::string script;
  std::string report;
};

// Every failure before the sender is one Auth line, and no QUIT follows it.
TEST(DeliverMessage, OpenSessionFailuresGiveOneAuthLine) {
  // After a refused EHLO the refused HELO decides the text: 5.5.4 gives the wording about command
  // arguments, not the 500 before it. A greeting without a code and a closed connection both end
  // in the unknown status.
  const OpenFailCase cases[] = {
      {"greeting 554", "S: 554 5.3.2 not accepting\neof\n",
       "\r\nSMTP ERROR: Auth:Permanent Failure-System not accepting network messages"},
      {"EHLO and HELO refused",
       "S: 220 mx\nC* EHLO \nS: 500 no\nC* HELO \nS: 501 5.5.4 bad name\neof\n",
       "\r\nSMTP ERROR: Auth:Permanent Failure-Invalid command arguments"},
      {"garbage greeting", "S: ???\neof\n",
       "\r\nSMTP ERROR: Auth:" + kUnknown + "Other undefined Status"},
      {"close before the greeting", "close\n",
       "\r\nSMTP ERROR: Auth:" + kUnknown + "Other undefined Status"},
  };
  for (const OpenFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    std::string report;
    // User, password and AutoTLS are given, but the session ends before any of them is used.
    EXPECT_FALSE(ZVR_Email::DeliverMessage("127.0.0.1", server.PortText(), "u", "p", true, false,
                                           "from@x", "to@x", "", "", kMessage, report));
    EXPECT_EQ(report, c.report);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

TEST(DeliverMessage, UnreachableServer) {
  std::string report;
  // Nobody listens on this port; the report reads the same as for a server that closes before its
  // greeting.
  EXPECT_FALSE(ZVR_Email::DeliverMessage("127.0.0.1", std::to_string(UnusedLoopbackPort()), "", "",
                                         false, false, "from@x", "to@x", "", "", kMessage, report));
  EXPECT_EQ(report, "\r\nSMTP ERROR: Auth:" + kUnknown + "Other undefined Status");
}

// A TLS layer that raises, to reach the guard around the run.
template <class Error>
class RaisingLayer : public TSSLNone {
 public:
  using TSSLNone::TSSLNone;
  // Has no general body, only the three specializations below. They must come before the table
  // that instantiates the layers, and a further error type needs one of its own or the program
  // won't link.
  bool ConnectTls() override;
};
template <>
bool RaisingLayer<ECorvaneError>::ConnectTls() {
  throw ECorvaneError(10091, "handshake exploded");
}
template <>
bool RaisingLayer<std::bad_alloc>::ConnectTls() {
  // Carries no text of its own, so the report shows the type name twice.
  throw std::bad_alloc();
}
template <>
bool RaisingLayer<std::runtime_error>::ConnectTls() {
  throw std::runtime_error("plain failure");
}

// Restores the global on every way out of the scope, a throw included; otherwise later tests in
// the process would get the raising layer.
class TlsClassSwap {
 public:
  explicit TlsClassSwap(TSSLClass replacement) : saved_(DefaultTlsClass) {
    DefaultTlsClass = replacement;
  }
  ~TlsClassSwap() { DefaultTlsClass = saved_; }

 private:
  TSSLClass saved_;
};

TEST(DeliverMessage, RaisedErrorsBecomeOneReadableLine) {
  struct GuardCase {
    TSSLClass layer;
    std::string report;
  };
  const GuardCase cases[] = {
      {&MakeTlsLayer<RaisingLayer<ECorvaneError>>,
       "\r\nChyba - ECorvaneError - Corvane TCP/IP Socket error 10091: handshake exploded"},
      {&MakeTlsLayer<RaisingLayer<std::bad_alloc>>, "\r\nChyba - std::bad_alloc - std::bad_alloc"},
      {&MakeTlsLayer<RaisingLayer<std::runtime_error>>,
       "\r\nChyba - std::runtime_error - plain failure"},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.report);
    // Must come before DeliverMessage, which takes its TLS layer from DefaultTlsClass.
    TlsClassSwap swap(c.layer);
    FakeSmtpServer server("eof\n");
    std::string report;
    // FullSSL is set, so the handshake comes before the greeting; the throw must leave the
    // connection closed with no byte sent, not even a QUIT.
    EXPECT_FALSE(ZVR_Email::DeliverMessage("127.0.0.1", server.PortText(), "", "", false, true,
                                           "from@x", "to@x", "", "", kMessage, report));
    EXPECT_EQ(report, c.report);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Received(), "");
  }
}

}  // namespace
}  // namespace qvx::test
