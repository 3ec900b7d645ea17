// One session runner for the delivery and the probes: every level bounds the STARTTLS
// handshake, a refused TLS upgrade is blamed on TLS (never on AUTH), and the transcript is the
// client's own account: no raw TLS bytes, whatever the sends look like.

#include "dispatch/session_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/strutil.h"
#include "diag/diagnostics.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

const THintActions kActions{"<tls>",          "<starttls instead>", "<starttls>",
                            "<trust the CA>", "<ehlo name>",        "<plain auth>"};
// Room for scheduling, sanitizers and handshakes on top of the time-outs a case may use up.
constexpr long kSlackMs = 2500;

class SessionRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitOpenSslLayer());
    TestCerts();  // made once, before any run is timed
  }
};

FakeSmtpServer::Options TlsOptions() {
  FakeSmtpServer::Options o;
  o.StartTls =
      TlsUpgrade(std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
  return o;
}

struct TWatched {
  bool Ok = false;
  std::string Report;
  long ElapsedMs = 0;
  std::unique_ptr<TDeliveryObserver> Observer = std::make_unique<TDeliveryObserver>();

  std::string Transcript() const {
    std::string all;
    for (const std::string& line : TranscriptLines(*Observer)) all += line + "\n";
    return all;
  }
  std::string Hints() const {
    std::string all;
    for (const std::string& hint : BuildHints(*Observer, kActions)) all += hint + "\n";
    return all;
  }
};

const TStringList kMessage{"Subject: x", "", "body"};

// After the reply to QUIT, waits a little before the client closes, so that the server's close
// notification (sent 50 ms after its 221) is waiting in the socket when the TLS session ends.
class TPauseAfterQuit : public TSmtpTrace {
 public:
  void ReplyRead(const TSmtpReply& reply) override {
    if (reply.Stage == SK_Quit) SleepMs(100);
  }
};

// rawAfterTls (when given) gets the bytes the socket received outside TLS once TLS had been up.
TWatched Watch(const FakeSmtpServer& server, TStopLevel level, bool credentials, int timeoutMs,
               bool trustTestCa = true, std::string* rawAfterTls = nullptr) {
  TWatched run;
  TDeliveryOptions options;
  options.Observer = run.Observer.get();
  bool wasUp = false;
  TPauseAfterQuit pause;
  options.Configure = [&](TSMTPSend& smtp) {
    smtp.Timeout = timeoutMs;
    smtp.SystemName = "client.test";
    if (trustTestCa) smtp.Sock().TlsLayer()->StoreCAFile(TestCerts().CaCert);
    if (rawAfterTls == nullptr) return;
    smtp.Trace = &pause;
    TTCPBlockSocket& sock = smtp.Sock();
    sock.OnMonitor = [&sock, &wasUp, rawAfterTls](TBlockSocket*, bool writing, const void* buffer,
                                                  std::int32_t length) {
      const bool up = sock.TlsLayer()->TlsActive();
      if (!writing && !up && wasUp) rawAfterTls->append(static_cast<const char*>(buffer), length);
      wasUp = wasUp || up;
    };
  };
  TSessionRequest request{.Host = "127.0.0.1",
                          .Port = server.PortText(),
                          .UserName = credentials ? "user" : "",
                          .Password = credentials ? "pass" : "",
                          .AutoTls = true,
                          .Sender = "from@x",
                          .To = "to@x",
                          .CC = "",
                          .BCC = "",
                          .Message = &kMessage};
  std::vector<TReportLine> report;
  Stopwatch watch;
  run.Ok = RunSession(request, level, report, options);
  run.ElapsedMs = watch.ElapsedMs();
  run.Report = RenderReport(report);
  return run;
}

const char* const kOffersStartTls =
    "S: 220 mx\nC: EHLO client.test\nS: 250-mx\nS: 250-AUTH PLAIN LOGIN CRAM-MD5\n"
    "S: 250 STARTTLS\nC: STARTTLS\n";

// A server that answers STARTTLS with 220 and then says nothing: every level that gets there
// gives up within the time-out, and the run is TLS's failure.
TEST_F(SessionRunner, SilenceAfterStartTls220EndsWithinTheTimeoutAtEveryLevel) {
  for (TStopLevel level : {SL_Tls, SL_Ehlo, SL_Auth, SL_Rcpt, SL_Full}) {
    SCOPED_TRACE(StopLevelName(level));
    FakeSmtpServer server(std::string(kOffersStartTls) + "S: 220 go ahead\nsilence\n");
    const TWatched run = Watch(server, level, level == SL_Auth, 1000);
    server.Finish();
    EXPECT_FALSE(run.Ok);
    EXPECT_LE(run.ElapsedMs, 1000 + kSlackMs) << run.Transcript();
    EXPECT_EQ(FailingStage(*run.Observer), SK_Tls) << run.Transcript();
    EXPECT_EQ(StageExitCode(FailingStage(*run.Observer)), 4);
  }
}

struct TRefusedTls {
  const char* name;
  std::string afterStartTls;  // what the server does after STARTTLS
  bool trustTestCa;
  const char* hint;  // part of the TLS hint
};

// A refused upgrade reads the state after the handshake, not the capabilities from before it:
// no AUTH was tried, and no hint says the server's mechanisms were unknown.
TEST_F(SessionRunner, RefusedUpgradeIsBlamedOnTlsWithoutAnAuthHint) {
  const TRefusedTls cases[] = {
      // RFC 3207 response injection: plain text after 220 in the same write.
      {"injected reply after 220", "S: 220 go ahead\nS: 250 fake\nstarttls\nsilence\n", true,
       "STARTTLS response injection"},
      {"certificate from an unknown authority", "S: 220 go ahead\nstarttls\nsilence\n", false,
       "If you trust this server, <trust the CA>."},
  };
  for (const TRefusedTls& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kOffersStartTls) + c.afterStartTls, TlsOptions());
    const TWatched run = Watch(server, SL_Full, true, 2000, c.trustTestCa);
    server.Finish();
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Report.rfind("\r\nSMTP ERROR: Auth:", 0), 0u) << run.Report;
    EXPECT_EQ(FailingStage(*run.Observer), SK_Tls) << run.Transcript();
    EXPECT_EQ(StageExitCode(FailingStage(*run.Observer)), 4);
    const std::string hints = run.Hints();
    EXPECT_NE(hints.find(c.hint), std::string::npos) << hints;
    EXPECT_EQ(hints.find("AUTH"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("login"), std::string::npos) << hints;
    EXPECT_EQ(FindStage(*run.Observer, SK_Auth), nullptr);
    EXPECT_EQ(run.Transcript().find("S: 250 fake"), std::string::npos) << run.Transcript();
  }
}

bool HoldsControlBytes(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The server sends its TLS close notification right after 221, as some servers do: the
// transcript shows the end of the session, never the encrypted record as server text.
TEST_F(SessionRunner, NoRawTlsBytesInTheTranscriptAfterTheSessionEnded) {
  FakeSmtpServer server(
      std::string(kOffersStartTls) +
          "S: 220 go ahead\nstarttls\nC: EHLO client.test\nS: 250 mx\n"
          "C: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n"
          "C: DATA\nS: 354 go\ndata\nS: 250 queued\nC: QUIT\nS: 221 bye\nwait 50\n"
          "shutdown\neof\n",
      TlsOptions());
  std::string raw;
  const TWatched run = Watch(server, SL_Full, false, 2000, true, &raw);
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(run.Ok) << run.Report << run.Transcript();
  // The case at hand: the socket did read the encrypted close record in the clear.
  EXPECT_TRUE(LooksLikeTlsRecord(raw)) << raw.size() << run.Transcript();
  const TTranscript& transcript = run.Observer->Transcript();
  bool ended = false;
  for (const TTranscriptEntry& e : transcript) {
    SCOPED_TRACE(e.Text);
    EXPECT_FALSE(HoldsControlBytes(e.Text));
    EXPECT_EQ(e.Text.find("nobody asked for"), std::string::npos);
    if (ended) {
      EXPECT_NE(e.Kind, 'S');
    }
    ended = ended || e.Text == "TLS session ended";
  }
  EXPECT_TRUE(ended) << run.Transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().Text, "connection closed");
}

// Sends the final "." apart from the message, as a transmit path that writes it on its own
// would; the client itself sends both in one request.
class SplitDotSocket : public TTCPBlockSocket {
 public:
  std::int32_t SendBytes(const void* buffer, std::int32_t length) override {
    const std::string_view text(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    if (text.size() > 3 && text.ends_with("\r\n.\r\n")) {
      const std::int32_t sent = TTCPBlockSocket::SendBytes(buffer, length - 3);
      return sent + TTCPBlockSocket::SendBytes(text.data() + length - 3, 3);
    }
    return TTCPBlockSocket::SendBytes(buffer, length);
  }
};

TEST_F(SessionRunner, TranscriptDoesNotDependOnHowTheMessageIsSent) {
  const std::string script =
      "S: 220 mx\nC: EHLO client.test\nS: 250 mx\nC: MAIL FROM:<from@x>\nS: 250 ok\n"
      "C: RCPT TO:<to@x>\nS: 250 ok\nC: DATA\nS: 354 go\ndata\nS: 250 queued\n" +
      kQuitOk;
  const TStringList lines{"Subject: x", "", ".dot", "body"};
  std::string transcripts[2];
  std::string received[2];
  for (int split = 0; split < 2; ++split) {
    SCOPED_TRACE(split ? "the final dot sent apart" : "as the client sends");
    FakeSmtpServer server(script);
    TSMTPSend smtp(split ? std::make_unique<SplitDotSocket>()
                         : std::make_unique<TTCPBlockSocket>());
    smtp.TargetPort = server.PortText();
    smtp.SystemName = "client.test";
    smtp.Timeout = 2000;
    std::vector<std::int32_t> sends;
    smtp.Sock().OnMonitor = [&](TBlockSocket*, bool writing, const void*, std::int32_t length) {
      if (writing) sends.push_back(length);
    };
    TDeliveryObserver observer;
    observer.Attach(smtp);
    EXPECT_TRUE(smtp.OpenSession());
    EXPECT_TRUE(smtp.DeclareSender("from@x", 0));
    EXPECT_TRUE(smtp.AddRecipient("to@x"));
    EXPECT_TRUE(smtp.TransmitData(lines));
    EXPECT_TRUE(smtp.CloseSession());
    observer.Detach(smtp);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    received[split] = server.Received();
    // The message (12 + 2 + 7 + 6 bytes, "." doubled) and the final "." in one send, or two.
    ASSERT_GE(sends.size(), 3u);
    EXPECT_EQ(sends[sends.size() - 2], split ? 3 : 27 + 3);
    for (const TTranscriptEntry& e : observer.Transcript())
      if (e.Kind != '*') transcripts[split] += e.Kind + e.Text + "\n";
    const TStageRecord* message = FindStage(observer, SK_Message);
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->Ok);
    EXPECT_EQ(message->Detail, "4 lines, 27 bytes");
    EXPECT_EQ(FirstFailingStage(observer), std::nullopt);
  }
  EXPECT_EQ(received[0], received[1]);
  EXPECT_EQ(transcripts[0], transcripts[1]);
  EXPECT_NE(
      transcripts[0].find("C(message: 4 lines, 27 bytes, not shown)\nC.\nS250 queued\nCQUIT\n"),
      std::string::npos)
      << transcripts[0];
}

}  // namespace
}  // namespace qvx::test
