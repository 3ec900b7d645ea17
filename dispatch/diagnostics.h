#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/cert_card.h"
#include "net/blocksocket.h"
#include "smtp/smtpsend.h"

namespace qvx {

// One transcript line: milliseconds since the run began, 'C' sent, 'S' received, '*' an event
// (connection, TLS, error, note).
struct TTranscriptEntry {
  std::int64_t Ms = 0;
  char Kind = '*';
  std::string Text;
};

// Stages of a session in protocol order.
enum TStageKind {
  SK_Connect,
  SK_Tls,
  SK_Greeting,
  SK_Ehlo,
  SK_Helo,
  SK_StartTls,
  SK_Auth,
  SK_Mail,
  SK_Rcpt,
  SK_Data,
  SK_Message,
  SK_Rset,
  SK_Quit,
  SK_Other
};
// "connect", "tls", "greeting", "ehlo", "helo", "starttls", "auth", "mail", "rcpt", "data",
// "message", "rset", "quit", "other".
const char* StageName(TStageKind kind);

// One stage as observed: the command (masked), its reply and how long it took.
struct TStageRecord {
  TStageKind Kind = SK_Other;
  std::string Command;    // as sent, secrets masked; empty for connect/tls/greeting
  std::string Detail;     // connect: the address; tls: protocol and cipher; auth: mechanism
  bool Answered = false;  // a complete reply arrived
  std::int32_t ReplyCode = 0;
  std::int32_t Enh1 = 0, Enh2 = 0, Enh3 = 0;
  std::string EnhancedText;           // the reply's enhanced status text
  std::vector<std::string> Reply;     // the server's lines of the (last) reply
  std::vector<std::string> Exchange;  // AUTH only: the lines in between, "C: ****" / "S: 334 ..."
  std::string Error;                  // the socket's complaint when no reply or no connection came
  bool Ok = false;
  std::int64_t StartMs = 0;
  std::int64_t EndMs = 0;
  int Continuations = 0;  // AUTH only: masked lines sent after the command
  bool Open = true;       // still waiting for a reply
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

// The first failing stage of a run, for the command line's exit codes.
enum TFailStage {
  FS_None,
  FS_Connect,
  FS_Tls,
  FS_Greeting,
  FS_Ehlo,
  FS_StartTls,
  FS_Auth,
  FS_Mail,
  FS_Rcpt,
  FS_Data,
  FS_Quit,
  FS_Other
};
// "none", "connect", "tls", "greeting", "ehlo", "starttls", "auth", "mail", "rcpt", "data",
// "quit", "other".
const char* FailStageName(TFailStage stage);

// Watches one delivery run (or probe) through the hooks of its client's socket and TLS layer and
// the replies that arrive, without changing what the client does: hooks set before Attach are
// still called, and nothing of the observer's own reaches the client (its failures are
// swallowed).
//
// Secrets never enter it: proxy exchanges are counted, not recorded; of a sent line only a known
// command verb with its non-secret arguments is kept ("AUTH <mechanism>" without what follows,
// EHLO, MAIL FROM ...); every other line — the AUTH initial response, the lines sent in answer
// to 334, anything unknown — is recorded as "****"; message data as its size only. While an
// AUTH exchange is under way each server line is kept by its code and length only
// ("334 [46 bytes not shown]"), so a challenge or an echo of the credentials never shows.
class TDeliveryObserver {
 public:
  TDeliveryObserver();
  ~TDeliveryObserver();
  TDeliveryObserver(const TDeliveryObserver&) = delete;
  TDeliveryObserver& operator=(const TDeliveryObserver&) = delete;

  // Starts the clock and installs the hooks on smtp's socket (OnStatus, OnMonitor,
  // OnAfterConnect) and TLS layer (OnVerifyCert). Call after the client's settings are final.
  void Attach(TSMTPSend& smtp);
  // Takes what the client knows at the end (AuthDone), puts the earlier hooks back and works
  // out the hints. Never throws.
  void Detach(TSMTPSend& smtp) noexcept;
  // The run's verdict and report text, for the JSON document and the details dialog.
  void SetOutcome(bool ok, const std::string& report);
  // A line of its own in the transcript (e.g. the probe's level).
  void AddNote(const std::string& text);

  const std::vector<TTranscriptEntry>& Transcript() const { return transcript_; }
  const std::vector<TStageRecord>& Stages() const { return stages_; }
  const TTlsSummary& Tls() const { return tls_; }
  const TCertificateCard& Certificate() const { return card_; }
  const std::vector<std::string>& Hints() const { return hints_; }
  bool Ok() const { return ok_; }
  const std::string& Report() const { return report_; }
  // The first stage whose evidence shows a failure, in protocol order; FS_None when none did.
  // AUTH fails when credentials were given and no exchange succeeded (none offered included).
  TFailStage FirstFailingStage() const;
  // STARTTLS was asked for ("AutoTSL", not with TLS from the first byte) and the session went
  // past EHLO (or HELO) without a STARTTLS attempt: the server did not offer it. The client then
  // sends no credentials; without credentials the mail goes in clear. FirstFailingStage and
  // FailingStage name FS_StartTls for it, also when the mail was accepted.
  bool StartTlsMissing() const;
  // The stage a failed run (Ok false) is blamed on: FirstFailingStage, else the first report
  // line ("SMTP ERROR: MailFrom:" mail, "MailTo" rcpt, "MailData" data, "Logout"/"Reset" quit,
  // "StartTLS" starttls, "Connect" connect), else FS_Other. FS_None when the run succeeded as
  // asked; FS_StartTls when it succeeded without the STARTTLS asked for (StartTlsMissing).
  TFailStage FailingStage() const;
  // "[   0.012] C: EHLO name", one per transcript entry.
  std::vector<std::string> TranscriptLines() const;

 private:
  std::int64_t Now() const;
  void Note(char kind, const std::string& text);
  TStageRecord& Begin(TStageKind kind, const std::string& command);
  TStageRecord* OpenStage();
  void CloseUnanswered(const std::string& why);
  void OnStatus(TBlockSocket* sender, THookSocketReason reason, const std::string& value);
  void OnMonitor(TBlockSocket* sender, bool writing, const void* buffer, std::int32_t length);
  void OnAfterConnect(TBlockSocket* sender);
  void OnVerified();
  void CheckTls();
  void TlsEstablished();
  void HandleSend(const std::string& bytes);
  void HandleCommand(const std::string& line);
  void HandleReceive(const std::string& bytes);
  // rxLine_ into the transcript and the reply being gathered; masked during AUTH.
  void TakeReplyLine();
  void CompleteReply();
  void BuildHints();

  std::chrono::steady_clock::time_point start_;
  TSMTPSend* smtp_ = nullptr;
  // Reads enhanced codes and their texts exactly as the client does; never connects.
  std::unique_ptr<TSMTPSend> parser_;
  THookSocketStatus prevStatus_;
  THookMonitor prevMonitor_;
  THookAfterConnect prevAfterConnect_;
  THookVerifyCert prevVerify_;

  std::vector<TTranscriptEntry> transcript_;
  std::vector<TStageRecord> stages_;
  TTlsSummary tls_;
  TCertificateCard card_;
  std::vector<std::string> hints_;
  bool ok_ = false;
  std::string report_;

  // Facts of the run.
  std::string host_;
  std::string port_;
  bool fullSsl_ = false;
  bool autoTls_ = false;
  bool hasCredentials_ = false;
  bool authDone_ = false;
  std::string sessionEnd_;  // the client's SessionEnd at Detach
  bool connected_ = false;
  bool tlsActive_ = false;
  bool tlsPending_ = false;
  bool inData_ = false;
  bool tlsRecordSeen_ = false;
  bool sawBytes_ = false;
  bool closed_ = false;
  bool rxCr_ = false;
  std::int64_t dataBytes_ = 0;
  std::int64_t dataLines_ = 0;
  std::int64_t proxySent_ = 0;
  std::int64_t proxyReceived_ = 0;
  std::int64_t tlsDoneMs_ = -1;
  std::int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  std::string rxLine_;
  std::vector<std::string> replyLines_;    // as shown (masked during AUTH)
  std::string replyHead_;                  // the first line as received, for its codes
  std::vector<std::string> capabilities_;  // of the last successful EHLO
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

// What the JSON document says about the run besides the observer's evidence.
struct TDiagnosticsRun {
  std::string Host;
  std::string Port;
  bool AutoTls = false;
  bool FullSsl = false;
  std::string StopAfter;  // empty: a full delivery
  bool Insecure = false;
  int ExitCode = 0;
};

// One JSON document: target, verdict (ok, first failing stage, exit code, report lines), stages
// (masked command, reply code, enhanced code and text, reply lines, duration), TLS summary,
// certificate card, hints and the masked transcript.
std::string DiagnosticsJson(const TDeliveryObserver& observer, const TDiagnosticsRun& run);

// Transcript, certificate card and hints as one text, for the window's details dialog.
std::string DiagnosticsText(const TDeliveryObserver& observer);

}  // namespace qvx
