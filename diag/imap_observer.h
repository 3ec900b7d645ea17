#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/cert_card.h"
#include "diag/observer.h"
#include "imap/imap_trace.h"

namespace qvx {

class TIMAPSend;

// "connect", "tls", "greeting", "capability", "starttls", "login", "list", "select", "search",
// "fetch", "store", "expunge", "idle", "logout", "other".
const char* ImapStepName(TImapStep step);

// One step of an IMAP session as observed: the command (masked), its tagged response and how
// long it took.
struct TImapStageRecord {
  TImapStep Step = IM_Other;
  bool Ok = false;
  bool NotSent = false;  // the client did not send it (TImapTrace::CommandNotSent)
  bool Open = true;      // still waiting for its tagged response
  std::string Command;   // as the client showed it ("LOGIN ****"), without the tag
  std::string Detail;    // connect: host:port and peer; tls: protocol and cipher; login: mechanism
  TImapStatus Status = IS_None;  // of the tagged response
  std::string Code;              // its response code ("AUTHENTICATIONFAILED")
  std::string Response;          // its text, as received; a login's as status, code and length only
  std::string Error;             // why no tagged response came, or why it was not sent
  std::string Limit;             // the client's bound that was broken, which ended the session
  std::int64_t StartMs = 0;
  std::int64_t EndMs = 0;
};

// What one watched IMAP session leaves behind.
struct TImapSessionRecord {
  std::vector<TImapStageRecord> Stages;
  TTranscript Transcript;
  TTlsSummary Tls;
  TCertificateCard Certificate;
};

// Watches one IMAP session the way TDeliveryObserver watches an SMTP one: the client narrates
// (TIMAPSend::Trace) and this turns it into stage records and a transcript; of the socket it
// reads only the connection's peer and the TLS session with its certificate. Nothing of its own
// reaches the client (its failures are swallowed). Secrets never enter it: the client masks
// what it sends, and the responses read during a login are kept by status, code and length.
class TImapObserver : private TImapTrace {
 public:
  // Times are counted from `origin`: the SMTP run's start, so that both transcripts read as one.
  explicit TImapObserver(std::chrono::steady_clock::time_point origin);
  ~TImapObserver() override;
  TImapObserver(const TImapObserver&) = delete;
  TImapObserver& operator=(const TImapObserver&) = delete;

  // Installs itself as the client's Trace and on its socket's OnAfterConnect and its TLS layer's
  // OnVerifyCert (calling what was there before). Call after the client's settings are final.
  void Attach(TIMAPSend& imap);
  // Puts the earlier trace and hooks back and closes what is still open (a connection that never
  // came gets the client's ErrorText). Never throws.
  void Detach(TIMAPSend& imap) noexcept;
  void AddNote(const std::string& text);

  const TImapSessionRecord& Record() const { return record_; }

 private:
  std::int64_t Now() const;
  void Note(char kind, const std::string& text);
  TImapStageRecord& Begin(TImapStep step, const std::string& command);
  TImapStageRecord* Open(TImapStep step);
  void CloseOpen(const std::string& why);
  template <class Handler>
  void Quietly(Handler&& handler) noexcept;

  void CommandSent(const TImapCommand& command) override;
  void CommandNotSent(TImapStep step, const std::string& why) override;
  void SecretSent(TImapStep step, std::size_t bytes) override;
  void ResponseRead(const TImapTraceResponse& response) override;
  void ReadFailed(const TImapReadFailure& failure) override;
  void LoginErrorRead(const std::string& mechanism, const std::string& json) override;
  void TlsStarting(bool fromFirstByte) override;
  void TlsUp() override;
  void TlsRefused(const std::string& reason) override;

  std::chrono::steady_clock::time_point origin_;
  TIMAPSend* imap_ = nullptr;
  TImapTrace* prevTrace_ = nullptr;
  THookAfterConnect prevAfterConnect_;
  THookVerifyCert prevVerify_;
  TImapSessionRecord record_;
  bool connected_ = false;
};

}  // namespace qvx
