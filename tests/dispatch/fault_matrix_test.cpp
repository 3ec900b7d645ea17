// A hostile or broken server against one delivery run: whatever it does, the run ends within its
// time-outs with a report. Scripted faults at every stage of the session, over plain TCP and TLS.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/zvr_network.h"
#include "net/blocksocket.h"
#include "net/errors.h"
#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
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
enum class Point {
  BeforeGreeting,
  MidEhloReply,
  AfterStartTls220,
  DuringHandshake,
  After334,
  AfterMail,
  AfterRcpt,
  After354,
  MidData,
  AfterFinalDot,
  BeforeQuitReply
};
enum class Fault { Fin, Rst, Silent };

struct PointInfo {
  Point point;
  const char* name;
  std::string report;  // the same whichever way the server fails
  int silentWaits;     // reply or handshake waits of a full Timeout when the server goes silent
};

const std::vector<PointInfo>& Points() {
  static const std::vector<PointInfo> points = {
      {Point::BeforeGreeting, "BeforeGreeting", Failed("Auth"), 1},
      // The first line of the EHLO reply keeps its 250, so the run goes on and each stage fails.
      {Point::MidEhloReply, "MidEhloReply",
       Failed("MailFrom") + Failed("MailTo") + Failed("MailData") + Failed("Logout"), 5},
      {Point::AfterStartTls220, "AfterStartTls220", Failed("Auth"), 1},
      {Point::DuringHandshake, "DuringHandshake", Failed("Auth"), 1},
      // A failed AUTH does not end the session; the sender's reply shows the loss.
      {Point::After334, "After334",
       Failed("MailFrom") + Failed("MailTo") + Failed("MailData") + Failed("Logout"), 5},
      {Point::AfterMail, "AfterMail",
       Failed("MailFrom") + Failed("MailTo") + Failed("MailData") + Failed("Logout"), 4},
      {Point::AfterRcpt, "AfterRcpt", Failed("MailTo") + Failed("MailData") + Failed("Logout"), 3},
      {Point::After354, "After354", Failed("MailData") + Failed("Logout"), 2},
      {Point::MidData, "MidData", Failed("MailData") + Failed("Logout"), 2},
      {Point::AfterFinalDot, "AfterFinalDot", Failed("MailData") + Failed("Logout"), 2},
      {Point::BeforeQuitReply, "BeforeQuitReply", "\r\nOK" + Failed("Logout"), 1},
  };
  return points;
}

// The session as far as `point`, then the fault. Credentials are given and AUTH LOGIN offered,
// so the 334 stage exists.
std::string ScriptUpTo(Transport t, Point p, Fault f) {
  const std::string fault = f == Fault::Fin ? "close\n" : f == Fault::Rst ? "reset\n" : "silence\n";
  std::string s;
  auto stopAt = [&](Point q, const char* before) {
    if (p != q) return false;
    s += before + fault;
    return true;
  };
  if (t == Transport::ImplicitTls) {
    if (stopAt(Point::DuringHandshake, "recv\n")) return s;
    s += "starttls\n";
  }
  if (stopAt(Point::BeforeGreeting, "")) return s;
  s += "S: 220 mx.test ESMTP\nC: EHLO client.test\nS: 250-mx.test\n";
  if (stopAt(Point::MidEhloReply, "flush\n")) return s;
  if (t == Transport::StartTls) {
    s += "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\n";
    if (stopAt(Point::AfterStartTls220, "flush\n")) return s;
    if (stopAt(Point::DuringHandshake, "recv\n")) return s;
    s += "starttls\nC: EHLO client.test\nS: 250-mx.test\n";
  }
  s += "S: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\n";
  if (stopAt(Point::After334, "flush\n")) return s;
  s += "C: dXNlcg==\nS: 334 UGFzc3dvcmQ6\nC: cGFzcw==\nS: 235 2.7.0 ok\nC: MAIL FROM:<from@x>\n";
  if (stopAt(Point::AfterMail, "")) return s;
  s += "S: 250 ok\nC: RCPT TO:<to@x>\n";
  if (stopAt(Point::AfterRcpt, "")) return s;
  s += "S: 250 ok\nC: DATA\nS: 354 go\n";
  if (stopAt(Point::After354, "flush\n")) return s;
  if (stopAt(Point::MidData, "recv\n")) return s;
  s += "data\n";
  if (stopAt(Point::AfterFinalDot, "")) return s;
  s += "S: 250 queued\nC: QUIT\n";
  if (stopAt(Point::BeforeQuitReply, "")) return s;
  return s + "S: 221 bye\n";
}

struct DropCase {
  Transport transport;
  PointInfo point;
  Fault fault;
  std::string name;
};

std::vector<DropCase> DropCases() {
  std::vector<DropCase> cases;
  const char* transportNames[] = {"Plain", "StartTls", "ImplicitTls"};
  const char* faultNames[] = {"Fin", "Rst", "Silent"};
  for (Transport t : {Transport::Plain, Transport::StartTls, Transport::ImplicitTls}) {
    for (const PointInfo& p : Points()) {
      const bool tlsStage = p.point == Point::AfterStartTls220 || p.point == Point::DuringHandshake;
      const bool beforeTls = p.point == Point::BeforeGreeting || p.point == Point::MidEhloReply;
      // Before STARTTLS the session is the plain one; implicit TLS adds only its handshake.
      if (t == Transport::Plain && tlsStage) continue;
      if (t == Transport::StartTls && beforeTls) continue;
      if (t == Transport::ImplicitTls && p.point != Point::DuringHandshake) continue;
      for (Fault f : {Fault::Fin, Fault::Rst, Fault::Silent}) {
        cases.push_back({t, p, f,
                         std::string(transportNames[static_cast<int>(t)]) + "_" + p.name + "_" +
                             faultNames[static_cast<int>(f)]});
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
  const std::string script = ScriptUpTo(c.transport, c.point.point, c.fault);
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
  EXPECT_EQ(r.report, c.point.report);
  const int waits = c.fault == Fault::Silent ? c.point.silentWaits : 0;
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
      "\nC: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\ndata\nS: 250 ok\n"
      "C: QUIT\nS: 221 bye\neof\n");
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

struct LimitCase {
  const char* name;
  std::string script;
  RunSettings settings;
  std::string report;
  int socketError;
  long limitMs;  // the time-outs the case may use up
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
      {"MegabyteLineInTheEhloReply",
       opening + "S: 250-mx.test\nS: 250-" + std::string(1 << 20, 'x') + "\n", WithTimeouts(1000),
       Failed("Auth"), WSAENOBUFS, 0},
      {"HundredThousandContinuationLines", opening + ManyLines("250-x", 100000) + "S: 250 end\n",
       WithTimeouts(1000), Failed("Auth"), WSAEMSGSIZE, 0},
      // Each byte comes well within the Timeout; the reply as a whole is due after 5 Timeouts.
      {"DripFedGreeting", DripBytes("220 " + std::string(60, 'x'), 200), WithTimeouts(1000),
       Failed("Auth"), WSAETIMEDOUT, 5000},
      {"DripFedGreetingLines", DripLines("220-x", 40, 300), WithTimeouts(1000), Failed("Auth"),
       WSAETIMEDOUT, 5000},
      // A 20 MiB DATA into a server that stopped reading: the blocked send gives up after the send
      // time-out (a partial send may use it twice), the reply to the data and QUIT get a Timeout
      // each.
      {"StopsReadingDuring20MiBData",
       opening + "S: 250-mx.test\nS: 250 SIZE 100000000\n" + kStopsReadingAfter354,
       WithTimeouts(1000, 500), Failed("MailData") + Failed("Logout"), WSAETIMEDOUT,
       4 * 500 + 2 * 1000},
      {"StopsReadingDuring20MiBDataOverTls",
       opening +
           "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\nC: EHLO "
           "client.test\n"
           "S: 250-mx.test\nS: 250 SIZE 100000000\n" +
           kStopsReadingAfter354,
       WithTimeouts(1000, 500, true), Failed("MailData") + Failed("Logout"), WSAETIMEDOUT,
       // The TLS close notification may wait out the send time-out once more.
       5 * 500 + 2 * 1000},
      {"StopsReadingDuring20MiBDataOverImplicitTls",
       "starttls\n" + opening + "S: 250-mx.test\nS: 250 SIZE 100000000\n" + kStopsReadingAfter354,
       WithTimeouts(1000, 500, false, true), Failed("MailData") + Failed("Logout"), WSAETIMEDOUT,
       5 * 500 + 2 * 1000},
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
  const bool big = std::string(c.name).find("20MiB") != std::string::npos;
  const RunResult r =
      Deliver(server, c.settings, big ? TwentyMiB() : TStringList{"Subject: x", "", "body"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.report, c.report);
  EXPECT_TRUE(Contains(r.socketErrors, c.socketError)) << ::testing::PrintToString(r.socketErrors);
  EXPECT_LE(r.elapsedMs, c.limitMs + kSlackMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyLimit, ::testing::ValuesIn(LimitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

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
  // Without a greeting the run ends at once; a lost EHLO reply after STARTTLS leaves the
  // session to go on, each later stage waiting out its reply.
  const bool implicit = c.transport == Transport::ImplicitTls;
  EXPECT_EQ(r.report, implicit ? Failed("Auth")
                               : Failed("MailFrom") + Failed("MailTo") + Failed("MailData") +
                                     Failed("Logout"));
  EXPECT_TRUE(Contains(r.socketErrors, WSAETIMEDOUT)) << ::testing::PrintToString(r.socketErrors);
  const int waits = implicit ? 1 : 5;
  EXPECT_LE(r.elapsedMs, waits * s.timeoutMs + kSlackMs);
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

// Connects without reading the greeting, so one reply can be read on its own.
class ProbeClient : public TSMTPSend {
 public:
  using TSMTPSend::ConnectServer;
};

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
    ProbeClient smtp;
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
