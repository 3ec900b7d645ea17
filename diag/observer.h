#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "diag/cert_card.h"
#include "diag/report.h"
#include "net/blocksocket.h"
#include "net/ssl.h"
#include "smtp/oauth.h"
#include "smtp/session_trace.h"
#include "smtp/smtpsend.h"

namespace qvx {

// One transcript line: milliseconds since the run began, 'C' sent, 'S' received, '*' an event
// (connection, TLS, error, note).
struct TTranscriptEntry {
  std::int64_t Ms = 0;
  char Kind = '*';
  std::string Text;
};

// One stage as observed: the command (masked), its reply and how long it took.
struct TStageRecord {
  TStageKind Kind = SK_Other;
  TReplyEnd End = RE_Complete;  // how the (last) reply read ended
  std::int32_t ReplyCode = 0;
  std::int32_t Enh1 = 0, Enh2 = 0, Enh3 = 0;
  bool Answered = false;  // at least one line of a reply arrived whole
  bool NotSent = false;   // the client did not send the command (see TSmtpTrace::CommandNotSent)
  bool Ok = false;
  bool Open = true;  // still waiting for a reply
  std::int64_t StartMs = 0;
  std::int64_t EndMs = 0;
  std::string Command;  // as the client showed it, secrets masked; empty for connect/tls/greeting
  std::string Detail;   // connect: the address; tls: protocol and cipher; auth: mechanism
  std::vector<std::string> Reply;     // the server's lines of the (last) reply
  std::vector<std::string> Exchange;  // AUTH only: the lines in between, "C: ****" / "S: 334 ..."
  std::string Partial;                // the start of a reply line that never ended
  std::string Limit;  // the client's limit the reply broke, which ended the session; or empty
  std::string Error;  // the socket's complaint when no reply, no whole reply or no connection came
  bool RunLimit = false;  // the run's time limit ran out during this stage and ended the run
  // AUTH with a bearer token: the server's error challenge, decoded; null when none came.
  std::shared_ptr<const TOAuthError> OAuthChallenge;

  // Read from the enhanced code when asked (a long run keeps many records): the reply's enhanced
  // status text (the pane's table), and the registry's title of its code ("5.7.8 Authentication
  // credentials invalid"; empty when none or unregistered).
  std::string EnhancedText() const;
  std::string RegistryText() const;
};

struct TTlsSummary {
  bool Attempted = false;
  bool Established = false;
  bool FromFirstByte = false;
  bool VerifyOff = false;
  std::string Protocol;
  std::string Cipher;
  std::int32_t CipherBits = 0;
  std::string Failure;  // the TLS layer's complaint
};

// The settings the run was made with, as far as the diagnostics read them.
struct TRunFacts {
  std::string Host;
  std::string Port;
  bool FullSsl = false;
  bool AutoTls = false;
  bool HasCredentials = false;   // a user name, password or token
  bool UsesToken = false;        // the login takes an OAuth 2.0 token, no password
  std::int32_t TimeoutMs = 0;    // the client's Timeout for each reply line
  std::int32_t RunLimitMs = -1;  // the socket's limit for the whole run; -1: none
  // The proxy the connection goes through ("SOCKS proxy", "HTTP proxy"; empty: none), its
  // address as given ("host:port"), and whether its TCP connection came about (learnt as the
  // run goes).
  std::string Proxy;
  std::string ProxyAddress;
  bool ProxyReached = false;
};

// A failed connection through a proxy, in words: "no connection to the SOCKS proxy p:1080
// (Host not found)" when the proxy was not reached, else "the SOCKS proxy p:1080 did not
// connect to mx:25 (the SOCKS proxy sent an invalid reply)"; empty without a proxy.
std::string ProxyFailureText(const TRunFacts& facts, const std::string& error);

// A run's records grow at their end without moving what is there (a run with many recipients
// keeps a record and two transcript lines for each).
using TStageRecords = std::deque<TStageRecord>;
using TTranscript = std::deque<TTranscriptEntry>;

// "5.7.1" for the record's enhanced code; empty when its reply carried none.
std::string EnhancedCodeText(const TStageRecord& stage);
// "535 5.7.8": the reply code, then the enhanced code when the reply carried one (how a login's
// reply is named, whose lines are not kept).
std::string ReplyCodesText(const TStageRecord& stage);

// True when `bytes` begin like a TLS record (a content type 0x14..0x17, then version 3.x).
bool LooksLikeTlsRecord(std::string_view bytes);

// Watches one session run: the client tells it each step (TSMTPSend::Trace) and it turns them
// into stage records and a transcript; the socket's hooks add only what the socket alone knows
// (resolution, the connection and its peer, socket errors, the TLS session's parameters and
// certificate, the size of a proxy exchange). It changes nothing the client does: a trace and
// hooks set before Attach are still called, and nothing of the observer's own reaches the
// client (its failures are swallowed). What the run comes to is read from what it kept, by the
// verdicts of diag/verdict.h.
//
// Secrets never enter it: the client masks what it sends (AUTH responses come as sizes only,
// and are shown as "****"), a login's replies are kept by code and length only ("334 [46 bytes
// not shown]"), proxy exchanges are counted, not recorded, the message by its size.
class TDeliveryObserver : private TSmtpTrace {
 public:
  TDeliveryObserver();
  ~TDeliveryObserver() override;
  TDeliveryObserver(const TDeliveryObserver&) = delete;
  TDeliveryObserver& operator=(const TDeliveryObserver&) = delete;

  // Starts the clock and installs itself as smtp's Trace and on the hooks of its socket
  // (OnStatus, OnMonitor, OnAfterConnect) and TLS layer (OnVerifyCert). Call after the client's
  // settings are final.
  void Attach(TSMTPSend& smtp);
  // Puts the earlier trace and hooks back and closes what is still open. Never throws.
  void Detach(TSMTPSend& smtp) noexcept;
  // The run's verdict and report, as the session runner wrote them.
  void SetOutcome(bool ok, std::vector<TReportLine> report);
  // A line of its own in the transcript (e.g. the probe's level).
  void AddNote(const std::string& text);

  const TTranscript& Transcript() const { return transcript_; }
  const TStageRecords& Stages() const { return stages_; }
  const TTlsSummary& Tls() const { return tls_; }
  const TCertificateCard& Certificate() const { return card_; }
  const TRunFacts& Facts() const { return facts_; }
  // The capability lines of the last EHLO reply the server gave with 250: the ones after TLS
  // when TLS came up.
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  bool Ok() const { return ok_; }
  const std::vector<TReportLine>& Report() const { return report_; }
  // When the run began (Attach): the origin of every time it keeps.
  std::chrono::steady_clock::time_point Start() const { return start_; }

 private:
  std::int64_t Now() const;
  void Note(char kind, const std::string& text);
  TStageRecord& Begin(TStageKind kind, const std::string& command);
  TStageRecord* OpenStage();
  void CloseUnanswered(const std::string& why);
  void OnStatus(THookSocketReason reason, const std::string& value);
  void OnAfterConnect(TBlockSocket* sender);
  void OnVerified();
  void TlsEstablished();
  // Marks `stage` as the one the run's limit ended, when the socket says it did (once a run).
  void MarkRunLimit(TStageRecord& stage);
  // Runs a handler so that nothing it throws reaches the client.
  template <class Handler>
  void Quietly(Handler&& handler) noexcept;

  // TSmtpTrace.
  void CommandSent(const TSmtpCommand& command) override;
  void CommandsPipelined(TStageKind stage, std::size_t count) override;
  void RepliesAbandoned(TStageKind stage, std::size_t count, const std::string& why) override;
  void CommandNotSent(TStageKind stage, const std::string& why) override;
  void SecretSent(TStageKind stage, std::size_t bytes) override;
  void ReplyRead(const TSmtpReply& reply) override;
  void MessageSent(std::int64_t lines, std::int64_t bytes, bool ended) override;
  void LoginErrorRead(const std::string& mechanism, const std::string& status,
                      const std::string& scope, const std::string& schemes) override;
  void MessageProgress(std::int64_t sent, std::int64_t total) override;
  void TlsStarting(bool fromFirstByte) override;
  void TlsUp() override;
  void TlsRefused(const std::string& reason) override;

  std::chrono::steady_clock::time_point start_;
  TSMTPSend* smtp_ = nullptr;
  TSmtpTrace* prevTrace_ = nullptr;
  THookSocketStatus prevStatus_;
  THookMonitor prevMonitor_;
  THookAfterConnect prevAfterConnect_;
  THookVerifyCert prevVerify_;

  TTranscript transcript_;
  TStageRecords stages_;
  TTlsSummary tls_;
  TCertificateCard card_;
  TRunFacts facts_;
  std::vector<std::string> capabilities_;
  bool ok_ = false;
  std::vector<TReportLine> report_;

  bool connected_ = false;
  bool tlsActive_ = false;
  bool closed_ = false;
  std::int64_t proxySent_ = 0;
  std::int64_t proxyReceived_ = 0;
  std::int64_t verifiedMs_ = -1;
  std::int64_t lastMarkMs_ = 0;  // when the last step ended: where a reply's wait began
  // A pipelined group: its commands (or the message) whose CommandSent (MessageSent) is still
  // to come, and its records (the last ones) still waiting for their replies, which arrive in
  // the order of the commands.
  std::size_t groupToSend_ = 0;
  std::size_t groupWaiting_ = 0;
  std::int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  bool runLimitMarked_ = false;  // the record the run's limit ended is marked (RunLimit)
};

// Attaches an observer (when one is given) for the lifetime of the scope; declare it after the
// client so that it detaches before the client goes.
class TObserverScope {
 public:
  TObserverScope(TDeliveryObserver* observer, TSMTPSend& smtp) : observer_(observer), smtp_(smtp) {
    if (observer_ != nullptr) observer_->Attach(smtp_);
  }
  ~TObserverScope() {
    if (observer_ != nullptr) observer_->Detach(smtp_);
  }
  TObserverScope(const TObserverScope&) = delete;
  TObserverScope& operator=(const TObserverScope&) = delete;

 private:
  TDeliveryObserver* observer_;
  TSMTPSend& smtp_;
};

}  // namespace qvx
