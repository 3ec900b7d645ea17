// A hostile or broken server against one delivery run: whatever it does, the run ends within its
// time-outs with a report. Scripted faults at every stage of the session, over plain TCP and TLS.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/zvr_network.h"
#include "net/errors.h"
#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

// "??" followed by "-" would be a trigraph.
const std::string kUndefined = std::string(
                                   "?"
                                   "?"
                                   "?-") +
                               "Other undefined Status";
// Room for scheduling, sanitizers and TLS handshakes on top of the time-outs a case may use up.
constexpr long kSlackMs = 2500;

std::string Failed(const char* stage) {
  return std::string("\r\nSMTP ERROR: ") + stage + ":" + kUndefined;
}

struct RunSettings {
  int timeoutMs = 400;
  int sendTimeoutMs = 15000;
  int runLimitMs = -1;  // the socket's limit for the whole run; -1: none
  bool autoTls = false;
  bool fullSsl = false;
  std::string user, password;
};

struct RunResult {
  bool ok = false;
  std::string report;
  long elapsedMs = 0;
  std::vector<int> socketErrors;  // HR_Error codes in the order reported
};

RunResult Deliver(const FakeSmtpServer& server, const RunSettings& s, const TStringList& lines) {
  auto errors = std::make_shared<std::vector<int>>();
  TDeliveryOptions options;
  options.Configure = [&s, errors](TSMTPSend& smtp) {
    smtp.Timeout = s.timeoutMs;
    smtp.SystemName = "client.test";
    smtp.Sock().NonblockSendTimeout = s.sendTimeoutMs;
    smtp.Sock().SetRunLimit(TDeadline(s.runLimitMs));
    if (s.autoTls || s.fullSsl) smtp.Sock().TlsLayer()->CertCAFile = TestCerts().CaCert;
    smtp.Sock().OnStatus = [errors](TBlockSocket*, THookSocketReason reason,
                                    const std::string& value) {
      if (reason == HR_Error) errors->push_back(std::stoi(value));
    };
  };
  RunResult r;
  Stopwatch watch;
  r.ok = ZVR_Email::DeliverMessage("127.0.0.1", server.PortText(), s.user, s.password, s.autoTls,
                                   s.fullSsl, "from@x", "to@x", "", "", lines, r.report, options);
  r.elapsedMs = watch.ElapsedMs();
  r.socketErrors = *errors;
  return r;
}

bool Contains(const std::vector<int>& codes, int code) {
  for (int c : codes)
    if (c == code) return true;
  return false;
}

FakeSmtpServer::Options TlsServer() {
  FakeSmtpServer::Options o;
  o.StartTls =
      TlsUpgrade(std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
  return o;
}

// One megabyte of data lines, so that a server reading a single chunk drops mid-data.
const TStringList& BigMessage() {
  static const TStringList lines = [] {
    TStringList l;
    l.Add("Subject: fault");
    l.Add("");
    for (int i = 0; i < 1024; ++i) l.Add(std::string(1000, 'a' + i % 26));
    return l;
  }();
  return lines;
}

class FaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_ = DefaultTlsClass;
    ASSERT_TRUE(InitOpenSslLayer());
  }
  static void TearDownTestSuite() { DefaultTlsClass = saved_; }
  static inline TSSLClass saved_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The connection dropped (FIN, RST) or the server falling silent at each stage.

enum class Transport { Plain, StartTls, ImplicitTls };
enum class Fault { Fin, Rst, Silent };
const char* const kTransportNames[] = {"Plain", "StartTls", "ImplicitTls"};
const char* const kFaultNames[] = {"Fin", "Rst", "Silent"};

// Sets of transports.
constexpr unsigned kPlain = 1u << static_cast<int>(Transport::Plain);
constexpr unsigned kStartTls = 1u << static_cast<int>(Transport::StartTls);
constexpr unsigned kImplicitTls = 1u << static_cast<int>(Transport::ImplicitTls);
constexpr unsigned kAnyTransport = kPlain | kStartTls | kImplicitTls;

// One step of the session the server scripts, in order, with the fault point in front of it.
// Credentials are given and AUTH LOGIN offered, so the 334 stage exists. Before STARTTLS the
// session is the plain one, and implicit TLS adds only its handshake, so each point is tested
// on the transports where it is new. A new fault point is one row.
struct SessionStep {
  const char* point = nullptr;        // the fault point's name; none: the step only goes on
  unsigned faultOn = 0;               // transports the point is tested on
  const char* before = "";            // what the server does at the point before it fails
  std::string report = {};            // the run's report, the same whichever way the server fails
  std::string script = {};            // then the session goes on with this
  unsigned scriptOn = kAnyTransport;  // transports whose session has that
};

const std::vector<SessionStep>& SessionSteps() {
  static const std::vector<SessionStep> steps = [] {
    // A lost reply ends the session there: the report ends with that stage's line.
    return std::vector<SessionStep>{
        {.point = "DuringHandshake",
         .faultOn = kImplicitTls,
         .before = "recv\n",
         .report = Failed("Auth"),
         .script = "starttls\n",
         .scriptOn = kImplicitTls},
        {.point = "BeforeGreeting",
         .faultOn = kPlain,
         .report = Failed("Auth"),
         .script = "S: 220 mx.test ESMTP\nC: EHLO client.test\nS: 250-mx.test\n"},
        // The rest of the EHLO reply could still come: its first line does not count.
        {.point = "MidEhloReply",
         .faultOn = kPlain,
         .before = "flush\n",
         .report = Failed("Auth"),
         .script = "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\n",
         .scriptOn = kStartTls},
        {.point = "AfterStartTls220",
         .faultOn = kStartTls,
         .before = "flush\n",
         .report = Failed("Auth")},
        {.point = "DuringHandshake",
         .faultOn = kStartTls,
         .before = "recv\n",
         .report = Failed("Auth"),
         .script = "starttls\nC: EHLO client.test\nS: 250-mx.test\n",
         .scriptOn = kStartTls},
        {.script = "S: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\n"},
        {.point = "After334",
         .faultOn = kPlain | kStartTls,
         .before = "flush\n",
         .report = Failed("Auth"),
         .script = "C: dXNlcg==\nS: 334 UGFzc3dvcmQ6\nC: cGFzcw==\nS: 235 2.7.0 ok\nC: MAIL "
                   "FROM:<from@x>\n"},
        {.point = "AfterMail",
         .faultOn = kPlain | kStartTls,
         .report = Failed("MailFrom"),
         .script = "S: 250 ok\nC: RCPT TO:<to@x>\n"},
        {.point = "AfterRcpt",
         .faultOn = kPlain | kStartTls,
         .report = Failed("MailTo"),
         .script = "S: 250 ok\nC: DATA\nS: 354 go\n"},
        {.point = "After354",
         .faultOn = kPlain | kStartTls,
         .before = "flush\n",
         .report = Failed("MailData")},
        {.point = "MidData",
         .faultOn = kPlain | kStartTls,
         .before = "recv\n",
         .report = Failed("MailData"),
         .script = "data\n"},
        {.point = "AfterFinalDot",
         .faultOn = kPlain | kStartTls,
         .report = Failed("MailData"),
         .script = "S: 250 queued\nC: QUIT\n"},
        {.point = "BeforeQuitReply",
         .faultOn = kPlain | kStartTls,
         .report = "\r\nOK" + Failed("Logout"),
         .script = "S: 221 bye\n"},
    };
  }();
  return steps;
}

struct DropCase {
  Transport transport;
  std::size_t step;  // index into SessionSteps()
  Fault fault;
  std::string name;
};

// The session on `transport` as far as the fault point of step `at`, then the fault.
std::string ScriptUpTo(Transport transport, std::size_t at, Fault fault) {
  const unsigned on = 1u << static_cast<int>(transport);
  const char* const faults[] = {"close\n", "reset\n", "silence\n"};
  const std::vector<SessionStep>& steps = SessionSteps();
  std::string s;
  for (std::size_t i = 0; i < at; ++i) {
    if ((steps[i].scriptOn & on) != 0) s += steps[i].script;
  }
  return s + steps[at].before + faults[static_cast<int>(fault)];
}

std::vector<DropCase> DropCases() {
  std::vector<DropCase> cases;
  for (Transport t : {Transport::Plain, Transport::StartTls, Transport::ImplicitTls}) {
    const unsigned on = 1u << static_cast<int>(t);
    for (std::size_t i = 0; i < SessionSteps().size(); ++i) {
      const SessionStep& step = SessionSteps()[i];
      if (step.point == nullptr || (step.faultOn & on) == 0) continue;
      for (Fault f : {Fault::Fin, Fault::Rst, Fault::Silent}) {
        cases.push_back({t, i, f,
                         std::string(kTransportNames[static_cast<int>(t)]) + "_" + step.point +
                             "_" + kFaultNames[static_cast<int>(f)]});
      }
    }
  }
  return cases;
}

void PrintTo(const DropCase& c, std::ostream* os) {
  *os << c.name;
}

class DroppedConnection : public FaultSuite, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedConnection, EndsWithItsReport) {
  const DropCase& c = GetParam();
  const SessionStep& point = SessionSteps()[c.step];
  const std::string script = ScriptUpTo(c.transport, c.step, c.fault);
  FakeSmtpServer server(script,
                        c.transport == Transport::Plain ? FakeSmtpServer::Options{} : TlsServer());
  RunSettings s;
  s.autoTls = c.transport == Transport::StartTls;
  s.fullSsl = c.transport == Transport::ImplicitTls;
  s.user = "user";
  s.password = "pass";
  const RunResult r = Deliver(server, s, BigMessage());
  SCOPED_TRACE(script.substr(0, 2000));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.report, point.report);
  // A silent server costs one wait of a full Timeout: the reply it lost ends the session.
  const int waits = c.fault == Fault::Silent ? 1 : 0;
  EXPECT_LE(r.elapsedMs, waits * s.timeoutMs + kSlackMs);
  server.Finish();
  // The script reached its fault: the client spoke as far as it should have.
  for (const std::string& problem : server.Problems()) {
    EXPECT_EQ(problem.find("expected"), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, DroppedConnection, ::testing::ValuesIn(DropCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Replies that are not what a reply should be, as the answer to MAIL FROM: the stage fails (or,
// where the first three characters still make a code, passes) and the run goes on. The server's
// bytes never reach the report.

struct GarbageCase {
  const char* name;
  std::string reply;  // script step(s) answering MAIL FROM
  std::string report;
};

void PrintTo(const GarbageCase& c, std::ostream* os) {
  *os << c.name;
}

class GarbageReply : public FaultSuite, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageReply, ReportsTheStageOnly) {
  const GarbageCase& c = GetParam();
  FakeSmtpServer server(
      "S: 220 mx.test\nC: EHLO client.test\nS: 250 mx.test\nC: MAIL FROM:<from@x>\n" + c.reply +
      "\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\ndata\nS: 250 ok\n" + kQuitOk);
  const RunResult r = Deliver(server, RunSettings{}, TStringList{"Subject: x", "", "body"});
  EXPECT_EQ(r.report, c.report);
  EXPECT_EQ(r.ok, c.report == "\r\nOK");
  EXPECT_LE(r.elapsedMs, kSlackMs);
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

const std::string kBadSender =
    "\r\nSMTP ERROR: MailFrom:Permanent Failure-Bad sender's system address\r\nOK";

INSTANTIATE_TEST_SUITE_P(
    Replies, GarbageReply,
    ::testing::Values(
        GarbageCase{"Garbage", "S= \\x01\\x02 garbage \\xff\\r\\n", Failed("MailFrom") + "\r\nOK"},
        GarbageCase{"NoCode", "S: Hello there", Failed("MailFrom") + "\r\nOK"},
        GarbageCase{"OneDigit", "S: 2 ok", Failed("MailFrom") + "\r\nOK"},
        GarbageCase{"TwoDigits", "S: 25 ok", Failed("MailFrom") + "\r\nOK"},
        // The code is the first three characters, so a fourth digit goes unnoticed.
        GarbageCase{"FourDigits", "S: 2500 ok", "\r\nOK"},
        // No code, so the stage fails; the enhanced code after it still reads.
        GarbageCase{"NulBytesBeforeTheCode", "S= \\x00\\x00\\x00 5.1.8 x\\r\\n", kBadSender},
        GarbageCase{"NulByteAfterTheCode", "S= 553\\x00 5.1.8 nul\\r\\n", kBadSender},
        GarbageCase{"InvalidUtf8", "S= 553 5.1.8 \\xc3\\x28\\xff\\xfe\\xed\\xa0\\x80\\r\\n",
                    kBadSender},
        GarbageCase{"TerminalEscapes", "S= 553 5.1.8 \\x1b[2J\\x1b]0;title\\x07\\x1b[31mred\\r\\n",
                    kBadSender},
        GarbageCase{"EscapesInContinuationLines",
                    "S= 553-\\x1b[2J\\r\\n553-\\x9b31m\\r\\n553 5.1.8 x\\r\\n",
                    Failed("MailFrom") + "\r\nOK"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Replies without end and a server that stops reading: each ends on its limit with the socket
// code that names it.

// The message a case delivers.
enum class Body { Short, TwentyMiB };

struct LimitCase {
  const char* name;
  std::string script;
  RunSettings settings;
  std::string report;
  int socketError;
  long limitMs;  // the time-outs the case may use up
  Body body = Body::Short;
};

std::string DripBytes(const std::string& text, int everyMs) {
  std::string s;
  for (char ch : text) s += std::string("S= ") + ch + "\nwait " + std::to_string(everyMs) + "\n";
  return s;
}

std::string DripLines(const std::string& line, int count, int everyMs) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "S: " + line + "\nwait " + std::to_string(everyMs) + "\n";
  return s;
}

std::string ManyLines(const std::string& line, int count) {
  std::string s;
  s.reserve(static_cast<std::size_t>(count) * (line.size() + 4));
  for (int i = 0; i < count; ++i) s += "S: " + line + "\n";
  return s;
}

RunSettings WithTimeouts(int timeoutMs, int sendTimeoutMs = 15000, bool autoTls = false,
                         bool fullSsl = false) {
  RunSettings s;
  s.timeoutMs = timeoutMs;
  s.sendTimeoutMs = sendTimeoutMs;
  s.autoTls = autoTls;
  s.fullSsl = fullSsl;
  return s;
}

// Reads nothing after 354 for far longer than any time-out of the run.
const char* kStopsReadingAfter354 =
    "C* MAIL FROM:<from@x> SIZE=\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\n"
    "wait 60000\n";

std::vector<LimitCase> LimitCases() {
  const std::string opening = "S: 220 mx.test\nC: EHLO client.test\n";
  return {
      // The session ends on the cut reply: no HELO on a stream out of step.
      {.name = "MegabyteLineInTheEhloReply",
       .script = opening + "S: 250-mx.test\nS: 250-" + std::string(1 << 20, 'x') + "\n",
       .settings = WithTimeouts(1000),
       .report = Failed("Auth"),
       .socketError = WSAENOBUFS,
       .limitMs = 0},
      {.name = "HundredThousandContinuationLines",
       .script = opening + ManyLines("250-x", 100000) + "S: 250 end\n",
       .settings = WithTimeouts(1000),
       .report = Failed("Auth"),
       .socketError = WSAEMSGSIZE,
       .limitMs = 0},
      // Each byte comes well within the Timeout; the reply as a whole is due after 5 Timeouts.
      {.name = "DripFedGreeting",
       .script = DripBytes("220 " + std::string(60, 'x'), 200),
       .settings = WithTimeouts(1000),
       .report = Failed("Auth"),
       .socketError = WSAETIMEDOUT,
       .limitMs = 5000},
      {.name = "DripFedGreetingLines",
       .script = DripLines("220-x", 40, 300),
       .settings = WithTimeouts(1000),
       .report = Failed("Auth"),
       .socketError = WSAETIMEDOUT,
       .limitMs = 5000},
      // A 20 MiB DATA into a server that stopped reading: the blocked send gives up after the send
      // time-out, and the reply to the data gets a Timeout, which ends the session.
      {.name = "StopsReadingDuring20MiBData",
       .script = opening + "S: 250-mx.test\nS: 250 SIZE 100000000\n" + kStopsReadingAfter354,
       .settings = WithTimeouts(1000, 500),
       .report = Failed("MailData"),
       .socketError = WSAETIMEDOUT,
       .limitMs = 500 + 1000,
       .body = Body::TwentyMiB},
      {.name = "StopsReadingDuring20MiBDataOverTls",
       .script = opening +
                 "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\nC: EHLO "
                 "client.test\n"
                 "S: 250-mx.test\nS: 250 SIZE 100000000\n" +
                 kStopsReadingAfter354,
       .settings = WithTimeouts(1000, 500, true),
       .report = Failed("MailData"),
       .socketError = WSAETIMEDOUT,
       // The TLS close notification may wait out the send time-out once more.
       .limitMs = 2 * 500 + 1000,
       .body = Body::TwentyMiB},
      {.name = "StopsReadingDuring20MiBDataOverImplicitTls",
       .script = "starttls\n" + opening + "S: 250-mx.test\nS: 250 SIZE 100000000\n" +
                 kStopsReadingAfter354,
       .settings = WithTimeouts(1000, 500, false, true),
       .report = Failed("MailData"),
       .socketError = WSAETIMEDOUT,
       .limitMs = 2 * 500 + 1000,
       .body = Body::TwentyMiB},
  };
}

const TStringList& TwentyMiB() {
  static const TStringList lines = [] {
    TStringList l;
    for (int i = 0; i < 20 * 1024; ++i) l.Add(std::string(1022, 'z'));
    return l;
  }();
  return lines;
}

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyLimit : public FaultSuite, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ReplyLimit, EndsOnTheLimit) {
  const LimitCase& c = GetParam();
  const bool tls = c.settings.autoTls || c.settings.fullSsl;
  FakeSmtpServer server(c.script, tls ? TlsServer() : FakeSmtpServer::Options{});
  const RunResult r =
      Deliver(server, c.settings,
              c.body == Body::TwentyMiB ? TwentyMiB() : TStringList{"Subject: x", "", "body"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.report, c.report);
  EXPECT_TRUE(Contains(r.socketErrors, c.socketError)) << ::testing::PrintToString(r.socketErrors);
  EXPECT_LE(r.elapsedMs, c.limitMs + kSlackMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyLimit, ::testing::ValuesIn(LimitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole run's limit (the command line's --max-time) ends a message under way at once, long
// before its blocked send would give up: the rest of it and its final "." never go, nothing
// follows (no QUIT), and the server, reading at last, finds the message cut short.
TEST_F(FaultSuite, RunLimitLeavesTheMessageWithoutItsDot) {
  FakeSmtpServer server(
      "S: 220 mx.test\nC: EHLO client.test\nS: 250-mx.test\nS: 250 SIZE 100000000\n"
      "C* MAIL FROM:<from@x> SIZE=\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\n"
      "S: 354 go\nwait 2500\nsilence\n");
  RunSettings settings = WithTimeouts(5000, 15000);
  settings.runLimitMs = 1000;
  const RunResult r = Deliver(server, settings, TwentyMiB());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.report, Failed("MailData"));
  EXPECT_TRUE(Contains(r.socketErrors, WSAETIMEDOUT));
  EXPECT_LE(r.elapsedMs, 1000 + kSlackMs);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  const std::string received = server.Received();
  EXPECT_GT(received.size(), 64u * 1024) << "the message was under way";
  EXPECT_EQ(received.find("\r\n.\r\n"), std::string::npos) << "the message was ended";
  EXPECT_EQ(received.find("QUIT"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// TLS records that never complete: the socket is readable, but the plain text of a record comes
// only with its last byte. The wait for the rest of a record is bounded like any other wait.

enum class Stall { PartialRecord, TrickledRecord };

struct StallCase {
  Transport transport;
  Stall stall;
  std::string name;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class StalledRecord : public FaultSuite, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledRecord, EndsWithinTheTimeout) {
  const StallCase& c = GetParam();
  // An application-data record header announcing 100 bytes and 10 of them; or a whole record
  // with a line in it, one byte every 300 ms.
  const std::string stall = c.stall == Stall::PartialRecord
                                ? "raw \\x17\\x03\\x03\\x00\\x64" + std::string(10, 'r') + "\n"
                                : "drip 300 250 mx.test\\r\\n\n";
  std::string script;
  if (c.transport == Transport::ImplicitTls) {
    script = "starttls\n" + stall;  // in place of the greeting
  } else {
    script =
        "S: 220 mx.test\nC: EHLO client.test\nS: 250-mx.test\nS: 250 STARTTLS\n"
        "C: STARTTLS\nS: 220 go ahead\nstarttls\nC: EHLO client.test\n" +
        stall;  // in place of the EHLO reply
  }
  script += "silence\n";
  FakeSmtpServer server(script, TlsServer());
  RunSettings s;
  s.timeoutMs = 1000;
  s.autoTls = c.transport == Transport::StartTls;
  s.fullSsl = c.transport == Transport::ImplicitTls;
  const RunResult r = Deliver(server, s, TStringList{"Subject: x", "", "body"});
  EXPECT_FALSE(r.ok);
  // The lost greeting, or the lost EHLO reply after STARTTLS, ends the run at once.
  EXPECT_EQ(r.report, Failed("Auth"));
  EXPECT_TRUE(Contains(r.socketErrors, WSAETIMEDOUT)) << ::testing::PrintToString(r.socketErrors);
  EXPECT_LE(r.elapsedMs, s.timeoutMs + kSlackMs);
  server.Finish();
  for (const std::string& problem : server.Problems()) {
    EXPECT_EQ(problem.find("expected"), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tls, StalledRecord,
    ::testing::Values(
        StallCase{Transport::StartTls, Stall::PartialRecord, "StartTls_Partial"},
        StallCase{Transport::StartTls, Stall::TrickledRecord, "StartTls_Trickled"},
        StallCase{Transport::ImplicitTls, Stall::PartialRecord, "ImplicitTls_Partial"},
        StallCase{Transport::ImplicitTls, Stall::TrickledRecord, "ImplicitTls_Trickled"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The limits as TSMTPSend leaves them: no code counts, the socket names the limit, and what is
// held of the reply stays bounded.

TEST_F(FaultSuite, CutRepliesLeaveNoCodeAndABoundedBuffer) {
  struct Case {
    const char* name;
    std::string script;
    int timeoutMs;
    int socketError;
  };
  const Case cases[] = {
      {"line over 64 KiB after a first line",
       "S: 250-first\nS: 250 " + std::string(1 << 20, 'y') + "\n", 1000, WSAENOBUFS},
      {"more than 1000 lines", ManyLines("250-x", 5000) + "S: 250 end\n", 1000, WSAEMSGSIZE},
      {"lines past the deadline", DripLines("250-x", 30, 100), 300, WSAETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    TSMTPSend smtp;  // connected without reading the greeting: one reply read on its own
    smtp.TargetPort = server.PortText();
    smtp.Timeout = c.timeoutMs;
    ASSERT_TRUE(smtp.ConnectServer());
    Stopwatch watch;
    EXPECT_EQ(smtp.ReadReply(), 0);
    EXPECT_LE(watch.ElapsedMs(), 5L * c.timeoutMs + kSlackMs);
    EXPECT_EQ(smtp.Sock().LastErrorCode(), c.socketError);
    EXPECT_EQ(smtp.EnhCode1(), 0);
    EXPECT_EQ(smtp.FullResult()[0].substr(0, 4), "250-");
    EXPECT_LE(smtp.FullResult().Count(), 1000u);
    EXPECT_LE(smtp.Sock().ReceiveBuffer().size(), 2u * 65536u + 65536u);
  }
}

}  // namespace
}  // namespace qvx::test
