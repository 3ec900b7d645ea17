/*
 * Records an SMTP session as a list of stages and a timed transcript, while the session itself
 * runs unchanged. Attach puts the observer into the client's trace and the socket's callbacks, and
 * Detach closes what is still open and gives the hooks back. In between, a command begins a stage
 * and the next reply fills it in, with two counters matching replies to pipelined commands. Each
 * event is also passed on to the hook that was there before. The time of the last finished step is
 * kept, because the wait for a greeting is measured from it.
 */
#include "diag/observer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diag/verdict.h"
#include "net/ssl.h"
#include "net/tcpsocket.h"
#include "smtp/reply_parse.h"
#include "smtp/status_registry.h"
#include "smtp/status_text.h"

namespace qvx {

namespace {

constexpr const char* kMasked = "****";

// "535 [41 bytes not shown]": a reply line by its code and length only.
std::string MaskedReplyLine(const std::string& line) {
  const bool coded = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                     [](char c) { return c >= '0' && c <= '9'; });
  return (coded ? line.substr(0, 3) : std::string("???")) + " [" + std::to_string(line.size()) +
         " bytes not shown]";
}

std::string FirstBytesText(std::string_view bytes) {
  // Reads two bytes without a check, so the caller must have made sure of them, as
  // LooksLikeTlsRecord does. The casts keep a byte above 0x7f from being printed as a negative
  // int.
  char head[32];
  std::snprintf(head, sizeof head, "%02x %02x ...", static_cast<unsigned char>(bytes[0]),
                static_cast<unsigned char>(bytes[1]));
  return head;
}

}  // namespace

std::string EnhancedCodeText(const TStageRecord& s) {
  // A class of 0 means the reply had no enhanced code.
  if (s.Enh1 == 0) return {};
  return std::to_string(s.Enh1) + "." + std::to_string(s.Enh2) + "." + std::to_string(s.Enh3);
}

// Gives "535 5.7.8", or "535" alone without an enhanced code.
std::string ReplyCodesText(const TStageRecord& s) {
  const std::string enhanced = EnhancedCodeText(s);
  return std::to_string(s.ReplyCode) + (enhanced.empty() ? "" : " " + enhanced);
}

std::string TStageRecord::EnhancedText() const {
  return EnhancedStatusText(Enh1, Enh2, Enh3);
}

std::string TStageRecord::RegistryText() const {
  return RegistryStatusLine(Enh1, Enh2, Enh3);
}

std::string ProxyFailureText(const TRunFacts& f, const std::string& error) {
  if (f.Proxy.empty()) return {};
  const std::string why = " (" + (error.empty() ? std::string("no reason given") : error) + ")";
  // ProxyReached separates a proxy that could not be reached from one that was reached but did not
  // get through to the server.
  if (!f.ProxyReached) return "no connection to the " + f.Proxy + " " + f.ProxyAddress + why;
  return "the " + f.Proxy + " " + f.ProxyAddress + " did not connect to " + f.Host + ":" + f.Port +
         why;
}

bool LooksLikeTlsRecord(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto type = static_cast<unsigned char>(bytes[0]);
  // A TLS record starts with a content type from 0x14 to 0x17 and the major version 3. An SMTP
  // greeting starts with a digit (0x30 to 0x39), so the two cannot be confused.
  return type >= 0x14 && type <= 0x17 && bytes[1] == '\x03';
}

TDeliveryObserver::TDeliveryObserver() : start_(std::chrono::steady_clock::now()) {}

TDeliveryObserver::~TDeliveryObserver() = default;

template <class Handler>
void TDeliveryObserver::Quietly(Handler&& handler) noexcept {
  // Whatever the handler throws ends here, and the record may then be only partly filled. The
  // trace methods call the earlier trace after this, outside it, so that one is told even when
  // recording failed.
  try {
    handler();
  } catch (...) {
    // Watching must never change the run.
  }
}

// The steady clock keeps durations right when the system time is changed during a run.
std::int64_t TDeliveryObserver::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// The kind is 'C' for the client's lines, 'S' for the server's and '*' for the observer's own
// notes.
void TDeliveryObserver::Note(char kind, const std::string& text) {
  transcript_.push_back({Now(), kind, text});
}

void TDeliveryObserver::AddNote(const std::string& text) {
  Note('*', text);
}

TStageRecord& TDeliveryObserver::Begin(TStageKind kind, const std::string& command) {
  TStageRecord stage;
  stage.Kind = kind;
  stage.Command = command;
  stage.StartMs = Now();
  stages_.push_back(std::move(stage));
  // The reference points into the vector and holds only until the next Begin, so callers use it at
  // once.
  return stages_.back();
}

// Finds the record that the next reply belongs to. With 8 stages and 3 replies awaited it is index
// 5; once that one has its final reply, 2 are awaited and index 6 is next. Without a group it is
// the last stage while still open, else null.
TStageRecord* TDeliveryObserver::OpenStage() {
  // The next reply answers the oldest command of a group that waits for one.
  if (groupWaiting_ > 0 && groupWaiting_ <= stages_.size())
    return &stages_[stages_.size() - groupWaiting_];
  if (stages_.empty() || !stages_.back().Open) return nullptr;
  return &stages_.back();
}

void TDeliveryObserver::CloseUnanswered(const std::string& why) {
  // At least 1, so that a single command outside a group is closed as well.
  const std::size_t waiting = std::max<std::size_t>(std::min(groupWaiting_, stages_.size()), 1);
  groupWaiting_ = 0;
  groupToSend_ = 0;
  const std::int64_t now = Now();
  // Walks only the records that may still wait: from index 3 with 4 stages and no group. With no
  // stages the start is 0 and the loop does not run.
  for (std::size_t i = stages_.size() >= waiting ? stages_.size() - waiting : 0; i < stages_.size();
       ++i) {
    TStageRecord& open = stages_[i];
    if (!open.Open) continue;
    open.Open = false;
    open.EndMs = now;
    open.Ok = false;
    // An error noted earlier, such as one from the socket, says more than `why` and is kept.
    if (open.Error.empty()) open.Error = why;
  }
}

// Call before the session starts. The hooks hold `this` and smtp_ points at the client, so both
// must stay in place until Detach.
void TDeliveryObserver::Attach(TSMTPSend& smtp) {
  // Times count from here, not from when the observer was made.
  start_ = std::chrono::steady_clock::now();
  smtp_ = &smtp;
  facts_.Host = smtp.TargetHost;
  facts_.Port = smtp.TargetPort;
  facts_.FullSsl = smtp.FullSSL;
  facts_.AutoTls = smtp.AutoTLS;
  // Only whether a token or login is set is kept, not the values.
  facts_.UsesToken = !smtp.OAuthToken.empty();
  facts_.HasCredentials = !smtp.UserName.empty() || !smtp.Password.empty() || facts_.UsesToken;
  facts_.TimeoutMs = smtp.Timeout;
  TTCPBlockSocket& sock = smtp.Sock();
  facts_.RunLimitMs = sock.RunLimit().Limit();
  TCustomSSL* layer = sock.TlsLayer();
  tls_.FromFirstByte = facts_.FullSsl;
  tls_.VerifyOff = layer != nullptr && !layer->VerifyCert;

  // As the socket chooses: SOCKS before an HTTP tunnel.
  if (!sock.SocksIP.empty()) {
    facts_.Proxy = "SOCKS proxy";
    facts_.ProxyAddress = sock.SocksIP + ":" + sock.SocksPort;
  } else if (!sock.HTTPTunnelIP.empty()) {
    facts_.Proxy = "HTTP proxy";
    facts_.ProxyAddress = sock.HTTPTunnelIP + ":" + sock.HTTPTunnelPort;
  }
  const std::string via =
      facts_.Proxy.empty() ? "" : " through the " + facts_.Proxy + " " + facts_.ProxyAddress;
  Note('*', "connecting to " + facts_.Host + ":" + facts_.Port + via +
                (facts_.FullSsl   ? ", TLS from the first byte"
                 : facts_.AutoTls ? ", STARTTLS when offered"
                                  : ""));
  if (tls_.VerifyOff)
    Note('*', "certificate verification is off: the server's identity is not checked");
  // On a new observer this is the first record; the connection handlers look for it at the front
  // of the list.
  Begin(SK_Connect, "").Detail = facts_.Host + ":" + facts_.Port;

  // The earlier trace and callbacks must be saved before they are replaced, or there would be
  // nothing to pass events to or give back.
  prevTrace_ = smtp.Trace;
  smtp.Trace = this;
  prevStatus_ = sock.OnStatus;
  prevMonitor_ = sock.OnMonitor;
  prevAfterConnect_ = sock.OnAfterConnect;
  sock.OnStatus = [this](TBlockSocket* sender, THookSocketReason reason, const std::string& value) {
    Quietly([&] { OnStatus(reason, value); });
    if (prevStatus_) prevStatus_(sender, reason, value);
  };
  // Only the proxy exchange before the connection is counted; the session itself is told by
  // the client.
  sock.OnMonitor = [this](TBlockSocket* sender, bool writing, const void* buffer,
                          std::int32_t length) {
    if (!connected_ && buffer != nullptr && length > 0)
      (writing ? proxySent_ : proxyReceived_) += length;
    if (prevMonitor_) prevMonitor_(sender, writing, buffer, length);
  };
  sock.OnAfterConnect = [this](TBlockSocket* sender) {
    Quietly([&] { OnAfterConnect(sender); });
    if (prevAfterConnect_) prevAfterConnect_(sender);
  };
  if (layer != nullptr) {
    prevVerify_ = layer->OnVerifyCert;
    layer->OnVerifyCert = [this](TCustomSSL* sender) {
      Quietly([&] { OnVerified(); });
      // Unset counts as accepted: the same answer the layer gives without this observer.
      return prevVerify_ ? prevVerify_(sender) : true;
    };
  }
}

// Takes the client that was given to Attach. The last records are made inside Quietly and the
// hooks are restored after it, so they go back even when recording throws.
void TDeliveryObserver::Detach(TSMTPSend& smtp) noexcept {
  Quietly([&] {
    CloseUnanswered("no reply");
    // A server's refusal of the client certificate may come after the handshake (TLS 1.3):
    // read what the layer kept once the session is over.
    if (tls_.Attempted) {
      card_.Client = ReadClientCertificate(smtp.Sock());
      if (ClientCertificateTurnedDown(*this))
        Note('*', "the server refused the client certificate: alert \"" +
                      card_.Client.ServerAlertText + "\"");
    }
    if (!stages_.empty() && stages_.front().Kind == SK_Connect && !connected_) {
      TStageRecord& connect = stages_.front();
      connect.Ok = false;
      connect.Open = false;
      if (connect.Error.empty())
        connect.Error = lastErrorCode_ != 0 ? lastErrorText_ : "not connected";
    }
  });
  smtp.Trace = prevTrace_;
  prevTrace_ = nullptr;
  TTCPBlockSocket& sock = smtp.Sock();
  sock.OnStatus = std::move(prevStatus_);
  sock.OnMonitor = std::move(prevMonitor_);
  sock.OnAfterConnect = std::move(prevAfterConnect_);
  if (TCustomSSL* layer = sock.TlsLayer()) layer->OnVerifyCert = std::move(prevVerify_);
  // A std::function that was moved from is left in an unspecified state, so each one is emptied
  // explicitly.
  prevStatus_ = nullptr;
  prevMonitor_ = nullptr;
  prevAfterConnect_ = nullptr;
  prevVerify_ = nullptr;
  // From here on the handlers that would read the socket through smtp_ skip that part.
  smtp_ = nullptr;
}

// The outcome is the caller's and is kept as given; it is not worked out from the stages.
void TDeliveryObserver::SetOutcome(bool ok, std::vector<TReportLine> report) {
  ok_ = ok;
  report_ = std::move(report);
}

void TDeliveryObserver::OnStatus(THookSocketReason reason, const std::string& value) {
  switch (reason) {
    case HR_ResolvingEnd:
      if (!connected_) Note('*', "resolved to " + value);
      break;
    case HR_Connect:
      // The event reports an attempt, not its success; the socket's last error code tells which it
      // was.
      if (smtp_ != nullptr && smtp_->Sock().LastErrorCode() == 0) {
        Note('*', "TCP connection to " + value + " established");
        // An attempt at exactly the proxy's "host:port" worked, which says nothing yet about the
        // server behind it. ProxyFailureText relies on the difference.
        if (!facts_.Proxy.empty() && value == facts_.ProxyAddress) facts_.ProxyReached = true;
      } else {
        Note('*', "connecting to " + value + " failed: " + lastErrorText_);
        // The error is written but the stage is not closed, because a later attempt may still
        // succeed and clear it.
        if (!stages_.empty() && stages_.front().Kind == SK_Connect && !connected_) {
          stages_.front().Error = lastErrorText_;
          stages_.front().EndMs = Now();
          MarkRunLimit(stages_.front());
        }
      }
      break;
    case HR_SocketClose:
      if (tlsActive_) {
        tlsActive_ = false;
        Note('*', "TLS session ended");
      }
      // The flag lets the closing be noted once, however often the socket reports it.
      if (connected_ && !closed_) {
        closed_ = true;
        Note('*', "connection closed");
      }
      break;
    case HR_Error: {
      // The value is "code,text": "111,Connection refused" gives 111 and the words after the
      // comma. Without a comma the whole value serves as both, and atoi gives 0 when it is not a
      // number.
      const std::size_t comma = value.find(',');
      lastErrorCode_ = static_cast<std::int32_t>(std::atoi(value.substr(0, comma).c_str()));
      lastErrorText_ = comma == std::string::npos ? value : value.substr(comma + 1);
      Note('*', "socket error " + value.substr(0, comma) + ": " + lastErrorText_);
      break;
    }
    default:
      break;
  }
}

void TDeliveryObserver::OnAfterConnect(TBlockSocket* sender) {
  connected_ = true;
  if (!stages_.empty() && stages_.front().Kind == SK_Connect) {
    TStageRecord& connect = stages_.front();
    connect.Ok = true;
    connect.Open = false;
    // Drops the error of an earlier attempt that failed before this one worked.
    connect.Error.clear();
    connect.EndMs = Now();
    const std::string peer = sender->RemoteAddressText();
    if (!peer.empty())
      connect.Detail += " (" + peer + ":" + std::to_string(sender->RemotePortNumber()) + ")";
  }
  if (proxySent_ + proxyReceived_ > 0)
    Note('*', "proxy exchange: " + std::to_string(proxySent_) + " bytes sent, " +
                  std::to_string(proxyReceived_) + " received (not shown)");
  Note('*', "connected to " + facts_.Host + ":" + facts_.Port);
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  // The wait for the greeting starts here, unless a TLS handshake comes first and moves the mark.
  lastMarkMs_ = Now();
}

void TDeliveryObserver::OnVerified() {
  // Runs inside the handshake, before TlsUp is called. The time is kept so that TlsEstablished can
  // use it as the end of the handshake.
  verifiedMs_ = Now();
  if (smtp_ != nullptr) card_ = ReadCertificateCard(smtp_->Sock());
}

void TDeliveryObserver::MarkRunLimit(TStageRecord& stage) {
  // Only the first stage that hits the run's limit is marked; later calls leave at once.
  if (runLimitMarked_ || smtp_ == nullptr || !smtp_->Sock().RunLimitReached()) return;
  runLimitMarked_ = true;
  stage.RunLimit = true;
  Note('*', "the time limit of the whole run (" + std::to_string(facts_.RunLimitMs) +
                " ms) ran out: the run ends here, nothing more is sent");
}

// Needs smtp_ set, which TlsUp checks, and a TLS layer on the socket.
void TDeliveryObserver::TlsEstablished() {
  tlsActive_ = true;
  TTCPBlockSocket& sock = smtp_->Sock();
  // Usually filled in already by OnVerified; read here when that hook brought no certificate.
  if (!card_.Present) card_ = ReadCertificateCard(sock);
  TCustomSSL* layer = sock.TlsLayer();
  tls_.Established = true;
  tls_.Protocol = layer->ProtocolVersionText();
  tls_.Cipher = layer->CipherName();
  tls_.CipherBits = layer->CipherBits();
  const std::string detail =
      tls_.Protocol + ", " + tls_.Cipher + " (" + std::to_string(tls_.CipherBits) + " bits)";
  // Uses the moment of verification when there was one, else now. It is then reset to -1 so that a
  // later handshake cannot take over an old time.
  const std::int64_t when = verifiedMs_ >= 0 ? verifiedMs_ : Now();
  verifiedMs_ = -1;
  TStageRecord* open = OpenStage();
  if (open != nullptr && open->Kind == SK_Tls) {
    open->Ok = true;
    open->Open = false;
    open->EndMs = when;
    open->Detail += (open->Detail.empty() ? "" : ": ") + detail;
  }
  // Written directly and not through Note, which would stamp the current time in place of `when`.
  transcript_.push_back({when, '*', "TLS handshake done: " + detail});
  if (card_.Present)
    transcript_.push_back({when, '*',
                           "server certificate: " + card_.Subject + ", " +
                               (card_.Checked ? card_.VerifyText : "not verified")});
  lastMarkMs_ = when;
}

void TDeliveryObserver::CommandSent(const TSmtpCommand& command) {
  Quietly([&] {
    // A command of an announced group must not close the ones before it, which still wait for
    // replies. Any other command means that an earlier one stayed without an answer.
    if (groupToSend_ > 0) {
      --groupToSend_;
    } else {
      CloseUnanswered("no reply");
    }
    Note('C', command.Shown);
    Begin(command.Stage, command.Shown).Detail = command.Mechanism;
  });
  if (prevTrace_ != nullptr) prevTrace_->CommandSent(command);
}

void TDeliveryObserver::CommandsPipelined(TStageKind stage, std::size_t count) {
  Quietly([&] {
    // Must come before the counters are set, because it resets both to 0.
    CloseUnanswered("no reply");
    Note('*', std::to_string(count) + " commands sent in one group (pipelining); their replies " +
                  "follow in the same order");
    // For a group of 3 both start at 3. This one falls as each command is sent, the other as each
    // final reply is read.
    groupToSend_ = count;
    groupWaiting_ = count;
  });
  if (prevTrace_ != nullptr) prevTrace_->CommandsPipelined(stage, count);
}

void TDeliveryObserver::RepliesAbandoned(TStageKind stage, std::size_t count,
                                         const std::string& why) {
  Quietly([&] {
    Note('*', std::to_string(count) + " pipelined commands left without a reply: the session was " +
                  "ended after " + why);
    // Closes every command of the group that still waits and clears the counters, so a later reply
    // is not matched to them.
    CloseUnanswered("no reply read: the session was ended after " + why);
    lastMarkMs_ = Now();
  });
  if (prevTrace_ != nullptr) prevTrace_->RepliesAbandoned(stage, count, why);
}

void TDeliveryObserver::CommandNotSent(TStageKind stage, const std::string& why) {
  Quietly([&] {
    CloseUnanswered("no reply");
    Note('*', why);
    // Leaves a record that starts and ends at the same moment, so the report can name the stage
    // although nothing was sent.
    TStageRecord& refused = Begin(stage, "");
    refused.Ok = false;
    refused.Open = false;
    refused.NotSent = true;
    refused.Error = why;
    refused.EndMs = refused.StartMs;
    lastMarkMs_ = refused.EndMs;
  });
  if (prevTrace_ != nullptr) prevTrace_->CommandNotSent(stage, why);
}

void TDeliveryObserver::SecretSent(TStageKind stage, std::size_t bytes) {
  Quietly([&] {
    // The secret continues the login whose command is still open, so it begins no stage of its
    // own.
    TStageRecord* open = OpenStage();
    if (open != nullptr && open->Kind == stage) {
      // The prompt this line answers, then the line: in the order they crossed the wire.
      for (const std::string& line : open->Reply) open->Exchange.push_back("S: " + line);
      open->Exchange.push_back(std::string("C: ") + kMasked);
    }
    // Its size would tell the password's length: the mask alone is shown.
    Note('C', kMasked);
  });
  if (prevTrace_ != nullptr) prevTrace_->SecretSent(stage, bytes);
}

// Finds or begins the stage, masks login lines, writes the transcript and then fills in the
// record. The reply is only copied from, so the earlier trace gets it unmasked and unchanged.
void TDeliveryObserver::ReplyRead(const TSmtpReply& reply) {
  Quietly([&] {
    TStageRecord* stage = OpenStage();
    if (stage == nullptr || stage->Kind != reply.Stage) {
      // A reply without a command of its own: the greeting, whose wait began with the last step.
      CloseUnanswered("no reply");
      stage = &Begin(reply.Stage, "");
      // The stage was begun when the reply was already there, so its start is moved back.
      // Connected at 40 ms and greeted at 95 ms, it starts at 40 and lasts 55 ms.
      stage->StartMs = std::min(lastMarkMs_, stage->StartMs);
    }
    // Taken from the reply before masking, since the TLS test below needs the bytes as they came;
    // a cut-off line stands in when no whole line arrived.
    const std::string& first = reply.Lines.empty() ? reply.Partial : reply.Lines.front();
    // A login's replies are kept by their code and length only: a challenge or an echo of the
    // credentials never shows.
    std::vector<std::string> lines = reply.Lines;
    std::string partial = reply.Partial;
    if (reply.Secret) {
      for (std::string& line : lines) line = MaskedReplyLine(line);
      if (!partial.empty()) partial = MaskedReplyLine(partial);
    }
    if (reply.Stage == SK_Greeting && !tlsActive_ && LooksLikeTlsRecord(first)) {
      // Binary bytes are no server text: named, not shown.
      Note('*', "the server's first bytes look like a TLS record (" + FirstBytesText(first) + ")");
    } else {
      for (const std::string& line : lines) Note('S', line);
      if (!partial.empty()) Note('S', partial);
    }
    // A cut-off line alone does not count as an answer.
    stage->Answered = !reply.Lines.empty();
    stage->ReplyCode = reply.Code;
    // The three codes must be stored before the registry is asked, because RegistryText reads them
    // from the record.
    stage->Enh1 = reply.Enh1;
    stage->Enh2 = reply.Enh2;
    stage->Enh3 = reply.Enh3;
    // The pane's table gives the class word alone for a code it lacks: the registry reads it.
    if (reply.Enh1 != 0) {
      const std::string registry = stage->RegistryText();
      if (!registry.empty() && stage->EnhancedText().ends_with('-'))
        Note('*', "enhanced status " + registry);
    }
    stage->Reply = std::move(lines);
    stage->End = reply.End;
    stage->Partial = std::move(partial);
    stage->Limit = reply.Limit;
    // A complete refusal has no error text: its reply lines tell the reason, and Ok is false.
    // Error is for replies that were cut off or broke a limit.
    stage->Error = reply.End == RE_Complete ? std::string()
                   : reply.Limit.empty()
                       ? reply.ErrorText
                       : "the reply broke a limit (" + reply.Limit + "); the connection was closed";
    stage->Ok = reply.Accepted && reply.End == RE_Complete;
    // A login challenge is not final and leaves the record open, so the secret and the next reply
    // go to the same stage.
    stage->Open = !reply.Final;
    stage->EndMs = Now();
    if (reply.End != RE_Complete) MarkRunLimit(*stage);
    // Counts down on a final reply only, so that OpenStage moves on to the next command of the
    // group.
    if (groupWaiting_ > 0 && !stage->Open) --groupWaiting_;
    lastMarkMs_ = stage->EndMs;
    // Each accepted EHLO replaces the list, so after STARTTLS it holds what the server offers over
    // TLS.
    if (stage->Kind == SK_Ehlo && stage->Ok)
      capabilities_ = CapabilityLines(TStringList(stage->Reply)).Items();
    // HELO offers no extensions, so a list from an earlier EHLO no longer applies.
    if (stage->Kind == SK_Helo && stage->Ok) capabilities_.clear();
  });
  if (prevTrace_ != nullptr) prevTrace_->ReplyRead(reply);
}

// Keeps the size of the message and none of its text. `ended` says whether the final dot went out
// with it.
void TDeliveryObserver::MessageSent(std::int64_t lines, std::int64_t bytes, bool ended) {
  Quietly([&] {
    // The message may begin a pipelined group (the commands after it go with its final dot).
    if (groupToSend_ > 0) {
      --groupToSend_;
    } else {
      CloseUnanswered("no reply");
    }
    const std::string size = std::to_string(lines) + " lines, " + std::to_string(bytes) + " bytes";
    Note('C', "(message: " + size + ", not shown)");
    if (ended) Note('C', ".");
    Begin(SK_Message, ended ? "." : "").Detail = size;
  });
  if (prevTrace_ != nullptr) prevTrace_->MessageSent(lines, bytes, ended);
}

void TDeliveryObserver::LoginErrorRead(const std::string& mechanism, const std::string& status,
                                       const std::string& scope, const std::string& schemes) {
  Quietly([&] {
    // The details are attached only while a login is open; the note below is written in either
    // case.
    if (TStageRecord* open = OpenStage(); open != nullptr && open->Kind == SK_Auth) {
      auto challenge = std::make_shared<TOAuthError>();
      challenge->Valid = true;
      challenge->Status = status;
      challenge->Scope = scope;
      challenge->Schemes = schemes;
      open->OAuthChallenge = std::move(challenge);
    }
    Note('*', mechanism + " token refused by the server: status \"" + status + "\", scope \"" +
                  scope + "\"");
  });
  if (prevTrace_ != nullptr) prevTrace_->LoginErrorRead(mechanism, status, scope, schemes);
}

// Progress is passed on and not recorded.
void TDeliveryObserver::MessageProgress(std::int64_t sent, std::int64_t total) {
  if (prevTrace_ != nullptr) prevTrace_->MessageProgress(sent, total);
}

void TDeliveryObserver::TlsStarting(bool fromFirstByte) {
  Quietly([&] {
    CloseUnanswered("no reply");
    // Tells Detach that the TLS layer may hold a client certificate result worth reading.
    tls_.Attempted = true;
    Begin(SK_Tls, "").Detail = fromFirstByte ? "TLS from the first byte" : "after STARTTLS";
    Note('*', "TLS handshake");
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsStarting(fromFirstByte);
}

void TDeliveryObserver::TlsUp() {
  Quietly([&] {
    // After Detach there is no client left to read from.
    if (smtp_ != nullptr) TlsEstablished();
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsUp();
}

void TDeliveryObserver::TlsRefused(const std::string& reason) {
  Quietly([&] {
    tls_.Failure = reason;
    if (TStageRecord* open = OpenStage(); open != nullptr && open->Kind == SK_Tls) {
      open->Ok = false;
      open->Open = false;
      open->EndMs = Now();
      open->Error = reason;
      lastMarkMs_ = open->EndMs;
      MarkRunLimit(*open);
    }
    // Read again here, because the certificate may be the very reason for the failure.
    if (smtp_ != nullptr) card_ = ReadCertificateCard(smtp_->Sock());
    Note('*', "TLS handshake failed: " + reason);
    // A handshake can fail for other reasons, so the certificate is named only when it was checked
    // and the check gave an error code.
    if (card_.Present && card_.Checked && card_.VerifyCode != 0)
      Note('*', "server certificate refused: " + card_.VerifyText);
  });
  if (prevTrace_ != nullptr) prevTrace_->TlsRefused(reason);
}

}  // namespace qvx
