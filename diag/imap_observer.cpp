/*
 * Records an IMAP session by standing in as the client's trace and wrapping the socket's connect
 * hook and the TLS layer's verify hook. Attach opens the connect record; later callbacks open or
 * close records in record_ and add transcript lines, and Detach closes what is left and restores
 * the hooks. The callbacks record inside Quietly but call the earlier trace or hook outside it, so
 * a failure in recording neither reaches the client nor breaks the chain. A response can complete
 * only the last record.
 */
#include "diag/imap_observer.h"

#include "imap/imapsend.h"
#include "net/ssl.h"
#include "net/tcpsocket.h"
#include "smtp/oauth.h"

namespace qvx {

namespace {

constexpr const char* kStepNames[] = {"connect", "tls",     "greeting", "capability", "starttls",
                                      "login",   "list",    "select",   "search",     "fetch",
                                      "store",   "expunge", "idle",     "logout",     "other"};
// ImapStepName indexes by the enum's value, so the names must keep the enum's order; the assertion
// checks only their number.
static_assert(std::size(kStepNames) == IM_Other + 1, "a name per IMAP step");

// A response read during a login, as it may be shown: "A0003 NO [AUTHENTICATIONFAILED]
// [41 bytes not shown]".
std::string MaskedResponse(const TImapTraceResponse& r) {
  std::string text = r.Kind == IK_Continuation ? "+" : r.Kind == IK_Tagged ? r.Tag : "*";
  if (const char* status = ImapStatusName(r.Status); *status != '\0')
    text += std::string(" ") + status;
  if (!r.Code.empty()) text += " [" + r.Code + "]";
  return text + " [" + std::to_string(r.Bytes) + " bytes not shown]";
}

}  // namespace

const char* ImapStepName(TImapStep step) {
  return kStepNames[step];
}

TImapObserver::TImapObserver(std::chrono::steady_clock::time_point origin) : origin_(origin) {}

TImapObserver::~TImapObserver() = default;

// Runs the handler at once and drops what it throws. Work done before the throw stays, so a record
// may be left half filled.
template <class Handler>
void TImapObserver::Quietly(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    // Watching must never change the run.
  }
}

// Milliseconds since origin_, cut to whole ones. The steady clock does not follow changes of the
// system time, so a record's end cannot fall before its start.
std::int64_t TImapObserver::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               origin_)
      .count();
}

void TImapObserver::Note(char kind, const std::string& text) {
  record_.Transcript.push_back({Now(), kind, text});
}

void TImapObserver::AddNote(const std::string& text) {
  Quietly([&] { Note('*', text); });
}

// The reference points into record_.Stages and may dangle after the next Begin, which can move the
// vector's contents; use it at once. The record counts as open and not Ok until a callback settles
// it.
TImapStageRecord& TImapObserver::Begin(TImapStep step, const std::string& command) {
  TImapStageRecord stage;
  stage.Step = step;
  stage.Command = command;
  stage.StartMs = Now();
  record_.Stages.push_back(std::move(stage));
  return record_.Stages.back();
}

// Looks only at the last record: a SEARCH response that comes while a FETCH record is open gets
// null and cannot complete the wrong step.
TImapStageRecord* TImapObserver::Open(TImapStep step) {
  if (record_.Stages.empty() || !record_.Stages.back().Open) return nullptr;
  TImapStageRecord& last = record_.Stages.back();
  return last.Step == step ? &last : nullptr;
}

// An Error already set is kept, so an exact reason such as a refused token is not replaced by the
// general one.
void TImapObserver::CloseOpen(const std::string& why) {
  for (TImapStageRecord& s : record_.Stages) {
    if (!s.Open) continue;
    s.Open = false;
    s.EndMs = Now();
    if (!s.Ok && s.Error.empty()) s.Error = why;
  }
}

void TImapObserver::Attach(TIMAPSend& imap) {
  imap_ = &imap;
  TTCPBlockSocket& sock = imap.Sock();
  TCustomSSL* layer = sock.TlsLayer();
  record_.Tls.FromFirstByte = imap.FullSSL;
  record_.Tls.VerifyOff = layer != nullptr && !layer->VerifyCert;
  std::string via;
  if (!sock.SocksIP.empty())
    via = " through the SOCKS proxy " + sock.SocksIP + ":" + sock.SocksPort;
  if (!sock.HTTPTunnelIP.empty())
    via = " through the HTTP proxy " + sock.HTTPTunnelIP + ":" + sock.HTTPTunnelPort;
  const std::string target = imap.TargetHost + ":" + imap.TargetPort;
  Note('*', "connecting to the mailbox at " + target + via +
                (imap.FullSSL   ? ", TLS from the first byte"
                 : imap.AutoTLS ? ", STARTTLS"
                                : ""));
  // Opened before the hooks go in, so that OnAfterConnect finds a connect record to complete.
  Begin(IM_Connect, "").Detail = target;

  // The client keeps a bare pointer to this observer and the hooks capture it, while the
  // destructor takes nothing back: Detach must run before this object is destroyed. A second
  // Attach without a Detach would save the observer as its own predecessor, and forwarding would
  // recurse without end.
  prevTrace_ = imap.Trace;
  imap.Trace = this;
  prevAfterConnect_ = sock.OnAfterConnect;
  sock.OnAfterConnect = [this](TBlockSocket* sender) {
    Quietly([&] {
      connected_ = true;
      if (TImapStageRecord* connect = Open(IM_Connect)) {
        connect->Ok = true;
        connect->Open = false;
        connect->EndMs = Now();
        const std::string peer = sender->RemoteAddressText();
        if (!peer.empty())
          connect->Detail += " (" + peer + ":" + std::to_string(sender->RemotePortNumber()) + ")";
      }
      Note('*', "connected to " + imap_->TargetHost + ":" + imap_->TargetPort);
    });
    if (prevAfterConnect_) prevAfterConnect_(sender);
  };
  if (layer != nullptr) {
    prevVerify_ = layer->OnVerifyCert;
    layer->OnVerifyCert = [this](TCustomSSL* sender) {
      // Read before the decision below, so the card of a refused certificate is on record too.
      Quietly([&] { record_.Certificate = ReadCertificateCard(imap_->Sock()); });
      // Without an earlier hook the answer is true, so watching adds no refusal of its own.
      return prevVerify_ ? prevVerify_(sender) : true;
    };
  }
}

void TImapObserver::Detach(TIMAPSend& imap) noexcept {
  Quietly([&] {
    // A connection that never came gets its error first; CloseOpen would otherwise fill it with
    // the reason the session ended.
    if (!connected_)
      if (TImapStageRecord* connect = Open(IM_Connect)) {
        connect->Error = imap.ErrorText().empty() ? "not connected" : imap.ErrorText();
        Note('*', connect->Error);
      }
    CloseOpen(imap.SessionEnd().empty() ? "no response" : imap.SessionEnd());
  });
  // Kept outside Quietly: the trace and hooks must go back even when closing the records failed,
  // or the client would go on calling this observer.
  imap.Trace = prevTrace_;
  prevTrace_ = nullptr;
  imap.Sock().OnAfterConnect = std::move(prevAfterConnect_);
  prevAfterConnect_ = nullptr;
  if (TCustomSSL* layer = imap.Sock().TlsLayer()) layer->OnVerifyCert = std::move(prevVerify_);
  prevVerify_ = nullptr;
  imap_ = nullptr;
}

void TImapObserver::CommandSent(const TImapCommand& command) {
  Quietly([&] {
    // DONE, a SASL cancel and the like belong to the command under way.
    if (command.Tag.empty()) {
      Note('C', command.Shown);
      return;
    }
    // A new tagged command ends the wait for the previous one; a record that its response has
    // already completed is not touched.
    CloseOpen("no response");
    Note('C', command.Tag + " " + command.Shown);
    Begin(command.Step, command.Shown).Detail = command.Mechanism;
  });
  if (prevTrace_ != nullptr) prevTrace_->CommandSent(command);
}

void TImapObserver::CommandNotSent(TImapStep step, const std::string& why) {
  Quietly([&] {
    CloseOpen("no response");
    Note('*', why);
    TImapStageRecord& refused = Begin(step, "");
    refused.NotSent = true;
    refused.Open = false;
    refused.Error = why;
    refused.EndMs = refused.StartMs;
  });
  if (prevTrace_ != nullptr) prevTrace_->CommandNotSent(step, why);
}

void TImapObserver::SecretSent(TImapStep step, std::size_t bytes) {
  // Its size would tell the secret's length: the mask alone is shown.
  Quietly([&] { Note('C', "****"); });
  if (prevTrace_ != nullptr) prevTrace_->SecretSent(step, bytes);
}

void TImapObserver::ResponseRead(const TImapTraceResponse& r) {
  Quietly([&] {
    if (r.Secret) {
      Note('S', MaskedResponse(r));
    } else {
      for (const std::string& line : r.Lines) Note('S', line);
      for (const std::size_t n : r.LiteralSizes)
        Note('*', "(a literal of " + std::to_string(n) + " bytes, not shown)");
    }
    TImapStageRecord* stage = Open(r.Step);
    if (r.Step == IM_Greeting && stage == nullptr) {
      // The greeting answers no command: its wait began with the connection.
      stage = &Begin(IM_Greeting, "");
    }
    if (stage == nullptr) return;
    // An untagged response to a command adds transcript lines only, and the record waits for the
    // final one. The greeting has no final response, so it ends its record by itself.
    const bool ends = r.Final || r.Step == IM_Greeting;
    if (!ends) return;
    stage->Status = r.Status;
    stage->Code = r.Code;
    stage->Response =
        r.Secret ? MaskedResponse(r) : (r.Lines.empty() ? std::string() : r.Lines.front());
    // PREAUTH greets a session that is already logged in, so it counts as success like OK; other
    // steps take the response's Accepted flag. Error is not touched here, so a token refusal noted
    // by LoginErrorRead survives the final response.
    stage->Ok = r.Step == IM_Greeting ? (r.Status == IS_Ok || r.Status == IS_Preauth) : r.Accepted;
    stage->Open = false;
    stage->EndMs = Now();
  });
  if (prevTrace_ != nullptr) prevTrace_->ResponseRead(r);
}

void TImapObserver::ReadFailed(const TImapReadFailure& f) {
  Quietly([&] {
    Note('*', "the session ended: " + f.Limit);
    if (!f.Partial.empty()) Note('S', f.Partial + " [cut off]");
    TImapStageRecord* stage = Open(f.Step);
    if (stage == nullptr && f.Step == IM_Greeting) stage = &Begin(IM_Greeting, "");
    if (stage == nullptr) return;
    stage->Limit = f.Limit;
    stage->Error = f.ErrorText.empty() ? f.Limit : f.ErrorText;
    stage->Open = false;
    stage->Ok = false;
    stage->EndMs = Now();
  });
  if (prevTrace_ != nullptr) prevTrace_->ReadFailed(f);
}

void TImapObserver::LoginErrorRead(const std::string& mechanism, const std::string& json) {
  Quietly([&] {
    const TOAuthError error = ParseOAuthError(json);
    Note('*', mechanism + " token refused by the server: status \"" + error.Status +
                  "\", scope \"" + error.Scope + "\"");
    // The record stays open for the tagged response, which completes it without clearing this
    // Error.
    if (TImapStageRecord* login = Open(IM_Login))
      login->Error = "token refused: status \"" + error.Status + "\"";
  });
  if (prevTrace_ != nullptr) prevTrace_->LoginErrorRead(mechanism, json);
}

void TImapObserver::TlsStarting(bool fromFirstByte) {
  Quietly([&] {
    CloseOpen("no response");
    record_.Tls.Attempted = true;
    Begin(IM_Tls, "").Detail = fromFirstByte ? "TLS from the first byte" : "after STARTTLS";
    Note('*', "TLS handshake");
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsStarting(fromFirstByte);
}

void TImapObserver::TlsUp() {
  Quietly([&] {
    if (imap_ == nullptr) return;
    TCustomSSL* layer = imap_->Sock().TlsLayer();
    // The verify hook may have stored the card already; it is read here when that hook did not run
    // or found none.
    if (!record_.Certificate.Present) record_.Certificate = ReadCertificateCard(imap_->Sock());
    TTlsSummary& tls = record_.Tls;
    tls.Established = true;
    tls.Protocol = layer->ProtocolVersionText();
    tls.Cipher = layer->CipherName();
    tls.CipherBits = layer->CipherBits();
    const std::string detail =
        tls.Protocol + ", " + tls.Cipher + " (" + std::to_string(tls.CipherBits) + " bits)";
    if (TImapStageRecord* stage = Open(IM_Tls)) {
      stage->Ok = true;
      stage->Open = false;
      stage->EndMs = Now();
      stage->Detail += ": " + detail;
    }
    Note('*', "TLS handshake done: " + detail);
    const TCertificateCard& card = record_.Certificate;
    if (card.Present)
      Note('*', "server certificate: " + card.Subject + ", " +
                    (card.Checked ? card.VerifyText : "not verified"));
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsUp();
}

void TImapObserver::TlsRefused(const std::string& reason) {
  Quietly([&] {
    record_.Tls.Failure = reason;
    if (imap_ != nullptr) record_.Certificate = ReadCertificateCard(imap_->Sock());
    if (TImapStageRecord* stage = Open(IM_Tls)) {
      stage->Error = reason;
      stage->Open = false;
      stage->EndMs = Now();
    }
    Note('*', "TLS handshake failed: " + reason);
    const TCertificateCard& card = record_.Certificate;
    // With a VerifyCode of 0 the handshake failed for another reason, so the certificate is not
    // reported as refused.
    if (card.Present && card.Checked && card.VerifyCode != 0)
      Note('*', "server certificate refused: " + card.VerifyText);
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsRefused(reason);
}

}  // namespace qvx
