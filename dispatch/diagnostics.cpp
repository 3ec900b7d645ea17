/*
 * Watches one SMTP delivery through the client's socket callbacks and turns it into stage records,
 * a timed transcript, a TLS and certificate summary and plain-language hints. Attach hooks the
 * callbacks; from then on bytes sent become commands that open a stage, and bytes received become
 * reply lines that are matched to the last stage in stages_ if it is still open. Detach settles
 * what is left open, restores the earlier callbacks and then builds the hints, so results are
 * complete after it has run. Login data is masked as it is recorded, and the JSON and text
 * renderers at the end do no masking of their own. SetOutcome adds the client's own result, which
 * FailingStage weighs together with the recorded evidence.
 */
#include "dispatch/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codec/strutil.h"
#include "dispatch/json_writer.h"
#include "net/ssl.h"

namespace qvx {

namespace {

// One fixed text whatever it stands for, so the length of a hidden value does not show either.
constexpr const char* kMasked = "****";

std::int32_t ReplyCodeOf(const std::string& line) {
  if (line.size() < 3) return 0;
  std::int32_t code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool ContainsNoCase(const std::string& text, const char* part) {
  return UpperAscii(text).find(UpperAscii(part)) != std::string::npos;
}

// The verb of a command line in upper case: the text before the first space or colon.
std::string Verb(const std::string& line) {
  // With neither character present end is npos and substr takes the whole line, so "QUIT" works as
  // well as "MAIL FROM:<...>", which gives "MAIL".
  const std::size_t end = line.find_first_of(" :");
  return UpperAscii(line.substr(0, end));
}

// "535 [41 bytes not shown]": a reply line by its code and length only.
std::string MaskedReplyLine(const std::string& line) {
  const std::int32_t code = ReplyCodeOf(line);
  return (code != 0 ? std::to_string(code) : std::string("???")) + " [" +
         std::to_string(line.size()) + " bytes not shown]";
}

// Masked lines each client mechanism sends after its AUTH command (PLAIN sends its response
// with the command itself).
int ContinuationsOf(const std::string& mechanism) {
  // LOGIN answers two prompts, user name and password; CRAM-MD5 answers one challenge. The names
  // are compared in upper case, which is how HandleCommand stores them in Detail.
  if (mechanism == "LOGIN") return 2;
  if (mechanism == "CRAM-MD5") return 1;
  if (mechanism == "PLAIN") return 0;
  return 1000;  // a mechanism of someone else's: mask whatever follows
}

// Judges a reply code by what its stage needs, not just by its first digit. The default takes any
// 2xx and serves MAIL, RCPT, the message itself, RSET and other commands.
bool ReplyOk(TStageKind kind, std::int32_t code) {
  switch (kind) {
    case SK_Greeting:
    case SK_StartTls:
      return code == 220;
    case SK_Ehlo:
    case SK_Helo:
      return code >= 250 && code <= 259;
    // A 334 is therefore not ok: a login counts as failed until the 235 arrives, even while the
    // exchange is still going on.
    case SK_Auth:
      return code == 235;
    case SK_Data:
      return code == 354;
    case SK_Quit:
      return code == 221;
    default:
      return code / 100 == 2;
  }
}

// Renders 12345 ms as "[  12.345] ". The seconds are padded to four places so that transcript
// columns line up; the largest 64-bit value has 16 digits before the point and still fits the
// buffer.
std::string DurationText(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%4lld.%03lld] ", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

// An Enh1 of 0 stands for "no enhanced code" and gives an empty string, which matches none of the
// comparisons in RefusalHint. 5, 7 and 1 give "5.7.1".
std::string EnhancedCode(const TStageRecord& s) {
  if (s.Enh1 == 0) return {};
  return std::to_string(s.Enh1) + "." + std::to_string(s.Enh2) + "." + std::to_string(s.Enh3);
}

// The reply a hint quotes: its first line, or for a login (whose lines are not kept) the code
// and the enhanced code.
std::string QuotedReply(const TStageRecord& s) {
  if (s.Kind == SK_Auth || s.Reply.empty()) {
    const std::string enhanced = EnhancedCode(s);
    // A 535 with the enhanced code 5.7.8 reads "535 5.7.8"; without an enhanced code it is just
    // "535".
    return std::to_string(s.ReplyCode) + (enhanced.empty() ? "" : " " + enhanced);
  }
  return s.Reply.front();
}

// A refusal read in context: which stage refused with which enhanced (or plain) code.
std::string RefusalHint(const TStageRecord& s) {
  // The first matching test within a stage wins, so their order matters: at RCPT a 530 that
  // carries 5.7.1 is read as relaying denied, not as a missing login. An empty result means there
  // is nothing to add to the bare reply, and BuildHints skips it.
  const std::string code = EnhancedCode(s);
  const std::string said = " (" + QuotedReply(s) + ")";
  if (s.Kind == SK_Rcpt) {
    if (code == "5.7.1")
      return "The recipient was refused with 5.7.1" + said +
             ": at RCPT this usually means relaying denied - the server does not take mail for "
             "this recipient from you. Log in (user name and password) or use the server meant "
             "for your sender address.";
    if (code == "5.1.1")
      return "The recipient was refused with 5.1.1" + said + ": the mailbox does not exist.";
    // The plain code is tested beside the enhanced one because a server need not send enhanced
    // codes at all.
    if (code == "5.7.0" || s.ReplyCode == 530)
      return "The recipient was refused" + said + ": the server wants a login first.";
    if (code == "4.7.1" || code == "4.2.0" || s.ReplyCode == 450 || s.ReplyCode == 451)
      return "The recipient was refused for now" + said +
             ": a temporary refusal (greylisting or a policy check); trying again later may work.";
  }
  if (s.Kind == SK_Mail) {
    if (code == "5.7.1")
      return "The sender was refused with 5.7.1" + said +
             ": at MAIL this usually means this sender address is not allowed here (not yours "
             "for this login, or not accepted from this client).";
    if (code == "5.7.0" || s.ReplyCode == 530)
      return "The sender was refused" + said +
             ": the server wants a login (AUTH) before it takes mail.";
    if (code == "5.1.8" || code == "5.1.7")
      return "The sender address was refused" + said + ": its domain is not accepted.";
    if (code == "5.3.4" || code == "5.2.3" || s.ReplyCode == 552)
      return "The sender was refused" + said + ": the message is larger than the server takes.";
  }
  // A server can refuse at the DATA command or only after it has the whole text, so both stages
  // share their explanations.
  if (s.Kind == SK_Message || s.Kind == SK_Data) {
    if (code == "5.3.4" || code == "5.2.3" || s.ReplyCode == 552)
      return "The message was refused" + said + ": it is larger than the server takes.";
    if (code == "5.7.1")
      return "The message was refused with 5.7.1" + said +
             ": the server's policy does not allow it.";
  }
  if (s.Kind == SK_Auth) {
    if (code == "5.7.8" || s.ReplyCode == 535)
      return "The login was refused" + said + ": the user name or password is wrong.";
    if (code == "5.7.9")
      return "The login was refused" + said + ": the mechanism is too weak for this server.";
    if (code == "5.7.11" || code == "5.7.10" || s.ReplyCode == 538)
      return "The login was refused" + said + ": the server wants TLS first (STARTTLS).";
  }
  return {};
}

}  // namespace

// The enumerator's value is the index, so the order and length of the table must follow
// TStageKind; a new kind needs its name at the same position.
const char* StageName(TStageKind kind) {
  static const char* const kNames[] = {"connect",  "tls",  "greeting", "ehlo", "helo",
                                       "starttls", "auth", "mail",     "rcpt", "data",
                                       "message",  "rset", "quit",     "other"};
  return kNames[kind];
}

// Indexed by TFailStage, which is coarser than TStageKind: FirstFailingStage folds HELO into
// "ehlo", the message into "data" and RSET into "quit". The order here must follow that
// enumeration.
const char* FailStageName(TFailStage stage) {
  static const char* const kNames[] = {"none", "connect", "tls",  "greeting", "ehlo", "starttls",
                                       "auth", "mail",    "rcpt", "data",     "quit", "other"};
  return kNames[stage];
}

// The steady clock is used because a change of the system time does not move it, so stage
// durations cannot jump. Attach sets the start again.
TDeliveryObserver::TDeliveryObserver() : start_(std::chrono::steady_clock::now()) {}

TDeliveryObserver::~TDeliveryObserver() = default;

std::int64_t TDeliveryObserver::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

// Stamps the entry with the current time. The kind is 'C' for sent, 'S' for received and '*' for
// events; TranscriptLines and DiagnosticsJson both rely on these letters.
void TDeliveryObserver::Note(char kind, const std::string& text) {
  transcript_.push_back({Now(), kind, text});
}

void TDeliveryObserver::AddNote(const std::string& text) {
  Note('*', text);
}

// The returned reference points into stages_ and may dangle after the next Begin, because the
// vector can reallocate. Callers set Detail on it at once and do not keep it.
TStageRecord& TDeliveryObserver::Begin(TStageKind kind, const std::string& command) {
  TStageRecord stage;
  stage.Kind = kind;
  stage.Command = command;
  stage.StartMs = Now();
  stages_.push_back(std::move(stage));
  return stages_.back();
}

// Looks at the last stage alone, so a stage must be closed before another is begun or it can no
// longer be reached from here. Returns null when there is nothing waiting; the pointer is good
// until stages_ changes.
TStageRecord* TDeliveryObserver::OpenStage() {
  if (stages_.empty() || !stages_.back().Open) return nullptr;
  return &stages_.back();
}

// Ends the waiting stage as failed, and does nothing when none is open. HandleCommand calls it
// before a new command, Detach at the end of the run.
void TDeliveryObserver::CloseUnanswered(const std::string& why) {
  TStageRecord* open = OpenStage();
  if (open == nullptr) return;
  open->Open = false;
  open->EndMs = Now();
  if (open->Kind == SK_Auth && open->Answered) return;  // refused after a 334: already judged
  open->Ok = false;
  // An error already noted from the socket says more than the general reason and is kept.
  if (open->Error.empty()) open->Error = why;
}

// Must run before the client connects, because it opens the connect stage and takes the settings
// from the client at this moment. The callbacks capture this object and smtp_ keeps a plain
// pointer, so the observer and the client must both stay in place until Detach.
void TDeliveryObserver::Attach(TSMTPSend& smtp) {
  start_ = std::chrono::steady_clock::now();
  smtp_ = &smtp;
  // A second client object used just to parse enhanced status codes, so that parsing leaves the
  // state of the watched client alone. It is kept if Attach is called again.
  if (!parser_) parser_ = std::make_unique<TSMTPSend>();
  host_ = smtp.TargetHost;
  port_ = smtp.TargetPort;
  fullSsl_ = smtp.FullSSL;
  autoTls_ = smtp.AutoTLS;
  // Either one alone counts, and FirstFailingStage then expects a completed login.
  hasCredentials_ = !smtp.UserName.empty() || !smtp.Password.empty();
  TTCPBlockSocket& sock = smtp.Sock();
  TCustomSSL* layer = sock.TlsLayer();
  tls_.FromFirstByte = fullSsl_;
  tls_.VerifyOff = layer != nullptr && !layer->VerifyCert;

  std::string via;
  // If both kinds of proxy are set, the HTTP one replaces the SOCKS one in the note.
  if (!sock.SocksIP.empty())
    via = " through the SOCKS proxy " + sock.SocksIP + ":" + sock.SocksPort;
  if (!sock.HTTPTunnelIP.empty())
    via = " through the HTTP proxy " + sock.HTTPTunnelIP + ":" + sock.HTTPTunnelPort;
  Note('*', "connecting to " + host_ + ":" + port_ + via +
                (fullSsl_   ? ", TLS from the first byte"
                 : autoTls_ ? ", STARTTLS when offered"
                            : ""));
  if (tls_.VerifyOff)
    Note('*', "certificate verification is off: the server's identity is not checked");
  // Makes the connect stage the first record; later code finds it with stages_.front().
  Begin(SK_Connect, "").Detail = host_ + ":" + port_;

  // The handlers already installed are saved here and called after the observer's own work, so
  // whoever set them still gets every event.
  prevStatus_ = sock.OnStatus;
  prevMonitor_ = sock.OnMonitor;
  prevAfterConnect_ = sock.OnAfterConnect;
  sock.OnStatus = [this](TBlockSocket* sender, THookSocketReason reason, const std::string& value) {
    try {
      OnStatus(sender, reason, value);
    } catch (...) {
      // Watching must never change the run.
    }
    // Called outside the try: an exception from the earlier handler reaches the socket just as it
    // would without the observer.
    if (prevStatus_) prevStatus_(sender, reason, value);
  };
  sock.OnMonitor = [this](TBlockSocket* sender, bool writing, const void* buffer,
                          std::int32_t length) {
    try {
      OnMonitor(sender, writing, buffer, length);
    } catch (...) {
    }
    if (prevMonitor_) prevMonitor_(sender, writing, buffer, length);
  };
  sock.OnAfterConnect = [this](TBlockSocket* sender) {
    try {
      OnAfterConnect(sender);
    } catch (...) {
    }
    if (prevAfterConnect_) prevAfterConnect_(sender);
  };
  // There may be no TLS layer at all, in which case there is no verification to hook.
  if (layer != nullptr) {
    prevVerify_ = layer->OnVerifyCert;
    layer->OnVerifyCert = [this](TCustomSSL* sender) {
      try {
        OnVerified();
      } catch (...) {
      }
      // Unset counts as accepted: the same answer the layer gives without this observer.
      return prevVerify_ ? prevVerify_(sender) : true;
    };
  }
}

// Works in a fixed order: settle the stages, restore the callbacks, build the hints. The separate
// try blocks make sure that a failure while settling does not skip the restoring, which would
// leave the socket calling into this object.
void TDeliveryObserver::Detach(TSMTPSend& smtp) noexcept {
  try {
    // Catches a TLS change that came after the last callback, so that the stages below are settled
    // with it in mind.
    CheckTls();
    if (!rxLine_.empty()) {
      // A last line without its line end still shows.
      TakeReplyLine();
      // The reply is completed even if this line had a '-' after its code, since no further lines
      // will come.
      CompleteReply();
    }
    // A greeting nobody waited for (a probe that stops at the connection) is no stage at all.
    if (TStageRecord* open = OpenStage();
        open != nullptr && open->Kind == SK_Greeting && !open->Answered && open->Error.empty())
      stages_.pop_back();
    // Has to follow the removal above, otherwise an unneeded greeting would be recorded as failed
    // with "no reply".
    CloseUnanswered("no reply");
    // connected_ is set in OnAfterConnect alone, so this covers runs in which no connection came
    // about, including those that failed before any attempt.
    if (!stages_.empty() && stages_.front().Kind == SK_Connect && !connected_) {
      TStageRecord& connect = stages_.front();
      connect.Ok = false;
      connect.Open = false;
      if (connect.Error.empty())
        connect.Error = lastErrorCode_ != 0 ? lastErrorText_ : "not connected";
    }
    // Copied now because FirstFailingStage and BuildHints need these answers after the client is
    // gone.
    authDone_ = smtp.AuthDone();
    sessionEnd_ = smtp.SessionEnd();
    // The client's verdict counts, whatever the bytes looked like here: nothing was sent after
    // that reply, so the last stage is the one it belongs to.
    if (!sessionEnd_.empty() && !stages_.empty()) {
      TStageRecord& cut = stages_.back();
      cut.Ok = false;
      cut.Open = false;
      cut.Error = "the reply broke a limit (" + sessionEnd_ + "); the connection was closed";
    }
  } catch (...) {
  }
  TTCPBlockSocket& sock = smtp.Sock();
  // This overwrites whatever handler is set at the moment. Anything that hooked itself in after
  // Attach must unhook before Detach, or its handler is lost.
  sock.OnStatus = std::move(prevStatus_);
  sock.OnMonitor = std::move(prevMonitor_);
  sock.OnAfterConnect = std::move(prevAfterConnect_);
  if (TCustomSSL* layer = sock.TlsLayer()) layer->OnVerifyCert = std::move(prevVerify_);
  // A moved-from std::function may still hold something, so the saved handlers are emptied
  // explicitly.
  prevStatus_ = nullptr;
  prevMonitor_ = nullptr;
  prevAfterConnect_ = nullptr;
  prevVerify_ = nullptr;
  try {
    // Runs last because it reads the settled stages as well as authDone_ and sessionEnd_.
    BuildHints();
  } catch (...) {
  }
  // From here CheckTls returns at once instead of following the pointer.
  smtp_ = nullptr;
}

// Neither value is used by BuildHints, so this may be called before or after Detach, but
// FailingStage needs it first.
void TDeliveryObserver::SetOutcome(bool ok, const std::string& report) {
  ok_ = ok;
  report_ = report;
}

void TDeliveryObserver::OnStatus(TBlockSocket*, THookSocketReason reason,
                                 const std::string& value) {
  // Polling before the event is handled puts a TLS change ahead of it in the transcript.
  CheckTls();
  switch (reason) {
    case HR_ResolvingEnd:
      if (!connected_) Note('*', "resolved to " + value);
      break;
    case HR_Connect:
      // The same reason arrives for success and failure; the socket's last error tells them apart.
      // The text of a failure is the one kept from the latest HR_Error.
      if (smtp_ != nullptr && smtp_->Sock().LastErrorCode() == 0) {
        Note('*', "TCP connection to " + value + " established");
      } else {
        Note('*', "connecting to " + value + " failed: " + lastErrorText_);
        // The stage stays open, because a later attempt may still succeed; OnAfterConnect then
        // clears this error.
        if (!stages_.empty() && stages_.front().Kind == SK_Connect && !connected_) {
          stages_.front().Error = lastErrorText_;
          stages_.front().EndMs = Now();
        }
      }
      break;
    case HR_SocketClose:
      // The flag keeps repeated close events to one transcript line, and a close before the
      // connection stood is not mentioned.
      if (connected_ && !closed_) {
        closed_ = true;
        Note('*', "connection closed");
      }
      break;
    case HR_Error: {
      // The value has the form "code,text": "10060,timed out" gives 10060 and "timed out". Without
      // a comma the whole value serves as both, and atoi gives 0 if it does not start with a
      // number.
      const std::size_t comma = value.find(',');
      lastErrorCode_ = static_cast<std::int32_t>(std::atoi(value.substr(0, comma).c_str()));
      lastErrorText_ = comma == std::string::npos ? value : value.substr(comma + 1);
      Note('*', "socket error " + value.substr(0, comma) + ": " + lastErrorText_);
      // A TLS stage gets its error in the handshake branch below, and a stage that already has a
      // reply keeps the verdict drawn from it.
      if (TStageRecord* open = OpenStage();
          open != nullptr && !open->Answered && open->Kind != SK_Tls)
        open->Error = lastErrorText_;
      // This code means a failed handshake here only while one is pending. Clearing tlsPending_
      // keeps a repeated error from being recorded as a second failure.
      if (lastErrorCode_ == 10091 && tlsPending_ && !tlsActive_) {
        tlsPending_ = false;
        tls_.Failure = lastErrorText_;
        TStageRecord* open = OpenStage();
        if (open != nullptr && open->Kind == SK_Tls) {
          open->Ok = false;
          open->Open = false;
          open->EndMs = Now();
          open->Error = lastErrorText_;
        }
        // BuildHints needs the verify code and the names on the certificate to explain a refusal.
        if (smtp_ != nullptr) card_ = ReadCertificateCard(smtp_->Sock());
        Note('*', "TLS handshake failed: " + lastErrorText_);
        if (card_.Present && card_.Checked && card_.VerifyCode != 0)
          Note('*', "server certificate refused: " + card_.VerifyText);
      }
      break;
    }
    default:
      break;
  }
}

// Marks the point where the proxy exchange, if any, is over and SMTP begins: OnMonitor only counts
// bytes before connected_ is set and records them after.
void TDeliveryObserver::OnAfterConnect(TBlockSocket* sender) {
  CheckTls();
  connected_ = true;
  if (!stages_.empty() && stages_.front().Kind == SK_Connect) {
    TStageRecord& connect = stages_.front();
    connect.Ok = true;
    connect.Open = false;
    // Removes what an earlier failed attempt left behind.
    connect.Error.clear();
    connect.EndMs = Now();
    const std::string peer = sender->RemoteAddressText();
    if (!peer.empty())
      connect.Detail += " (" + peer + ":" + std::to_string(sender->RemotePortNumber()) + ")";
  }
  if (proxySent_ + proxyReceived_ > 0)
    Note('*', "proxy exchange: " + std::to_string(proxySent_) + " bytes sent, " +
                  std::to_string(proxyReceived_) + " received (not shown)");
  Note('*', "connected to " + host_ + ":" + port_);
  // Errors from attempts before the connection must not linger, because BuildHints takes a 10060
  // found here later as a greeting that timed out.
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  // With TLS from the first byte the greeting comes inside the TLS session, so its stage is begun
  // by TlsEstablished. Otherwise the server speaks next and the stage starts now.
  if (fullSsl_) {
    tlsPending_ = true;
    tls_.Attempted = true;
    Begin(SK_Tls, "").Detail = "TLS from the first byte";
    Note('*', "TLS handshake");
  } else {
    Begin(SK_Greeting, "");
  }
}

// Verification happens inside the handshake, while TlsEstablished runs only when a later event
// makes CheckTls look. The time kept here is closer to the real end of the handshake.
void TDeliveryObserver::OnVerified() {
  tlsDoneMs_ = Now();
  if (smtp_ != nullptr) card_ = ReadCertificateCard(smtp_->Sock());
}

// Finds changes in the TLS state by comparing the layer with tlsActive_, and acts on a change
// alone, so it can be called from every hook at little cost.
void TDeliveryObserver::CheckTls() {
  if (smtp_ == nullptr) return;
  TCustomSSL* layer = smtp_->Sock().TlsLayer();
  const bool active = layer != nullptr && layer->TlsActive();
  if (active && !tlsActive_) {
    TlsEstablished();
  } else if (!active && tlsActive_) {
    tlsActive_ = false;
    Note('*', "TLS session ended");
  }
}

// Called by CheckTls alone, which has already made sure that smtp_ and the TLS layer are not null.
void TDeliveryObserver::TlsEstablished() {
  tlsActive_ = true;
  tlsPending_ = false;
  TTCPBlockSocket& sock = smtp_->Sock();
  // A card read during verification is kept; this is for runs in which that hook did not deliver
  // one.
  if (!card_.Present) card_ = ReadCertificateCard(sock);
  TCustomSSL* layer = sock.TlsLayer();
  tls_.Established = true;
  tls_.Protocol = layer->ProtocolVersionText();
  tls_.Cipher = layer->CipherName();
  tls_.CipherBits = layer->CipherBits();
  const std::string detail =
      tls_.Protocol + ", " + tls_.Cipher + " (" + std::to_string(tls_.CipherBits) + " bits)";
  // -1 means that no time was kept by OnVerified. The value is used once and reset, so that it
  // cannot be applied to another handshake.
  const std::int64_t when = tlsDoneMs_ >= 0 ? tlsDoneMs_ : Now();
  tlsDoneMs_ = -1;
  TStageRecord* open = OpenStage();
  if (open != nullptr && open->Kind == SK_Tls) {
    open->Ok = true;
    open->Open = false;
    open->EndMs = when;
    // Appends to what Begin was given, for example "after STARTTLS: TLSv1.3,
    // TLS_AES_256_GCM_SHA384 (256 bits)".
    open->Detail += (open->Detail.empty() ? "" : ": ") + detail;
  }
  // Pushed directly because Note would stamp the current time instead of the end of the handshake.
  transcript_.push_back({when, '*', "TLS handshake done: " + detail});
  if (card_.Present)
    transcript_.push_back({when, '*',
                           "server certificate: " + card_.Subject + ", " +
                               (card_.Checked ? card_.VerifyText : "not verified")});
  // After STARTTLS the server sends no second greeting; the client's next EHLO opens the following
  // stage.
  if (fullSsl_) Begin(SK_Greeting, "");
}

void TDeliveryObserver::OnMonitor(TBlockSocket*, bool writing, const void* buffer,
                                  std::int32_t length) {
  if (buffer == nullptr || length <= 0) return;
  // Must come before the bytes are handled: with TLS from the first byte it opens the greeting
  // stage to which the first reply belongs.
  CheckTls();
  const std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
  if (!connected_) {
    // Proxy traffic (SOCKS and HTTP logins among it): counted, never recorded.
    (writing ? proxySent_ : proxyReceived_) += length;
    return;
  }
  if (writing) {
    HandleSend(bytes);
  } else {
    HandleReceive(bytes);
  }
}

// Has two modes. After a 354 the bytes are message text, which is counted and not kept; otherwise
// each line is a command.
void TDeliveryObserver::HandleSend(const std::string& bytes) {
  if (inData_) {
    // The end of the message is recognised by a send that consists of the final dot alone; any
    // other block counts as message text.
    if (bytes == ".\r\n") {
      inData_ = false;
      Note('C', "(message: " + std::to_string(dataLines_) + " lines, " +
                    std::to_string(dataBytes_) + " bytes, not shown)");
      Note('C', ".");
      // The dot acts as the command of a stage of its own, so the server's verdict on the message
      // is kept apart from its answer to DATA.
      Begin(SK_Message, ".").Detail =
          std::to_string(dataLines_) + " lines, " + std::to_string(dataBytes_) + " bytes";
      return;
    }
    dataBytes_ += static_cast<std::int64_t>(bytes.size());
    // Counts the CRLF pairs in the block: "a\r\nb\r\n" adds 2 lines and 6 bytes.
    for (std::size_t pos = bytes.find("\r\n"); pos != std::string::npos;
         pos = bytes.find("\r\n", pos + 2))
      ++dataLines_;
    return;
  }
  std::size_t pos = 0;
  // A closing CRLF yields no empty command: for "NOOP\r\n" pos goes from 0 to 6, which is the
  // size, and the loop ends. A last piece without CRLF is taken as a whole line.
  while (pos < bytes.size()) {
    std::size_t end = bytes.find("\r\n", pos);
    const std::string line =
        bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    HandleCommand(line);
    if (end == std::string::npos) break;
    pos = end + 2;
  }
}

// The test for a login answer comes first because such a line may look like any command. With
// LOGIN the count goes 0, 1, 2: two lines are masked after a 334, and the third is read as a
// command again.
void TDeliveryObserver::HandleCommand(const std::string& line) {
  TStageRecord* open = OpenStage();
  // A line sent in answer to a 334 of the AUTH exchange: a secret whatever it looks like.
  if (open != nullptr && open->Kind == SK_Auth && open->ReplyCode == 334 &&
      open->Continuations < ContinuationsOf(open->Detail)) {
    ++open->Continuations;
    open->Exchange.push_back("C: " + std::string(kMasked));
    Note('C', kMasked);
    return;
  }
  // A new command means that the client has stopped waiting for the previous reply.
  CloseUnanswered("no reply");

  const std::string verb = Verb(line);
  TStageKind kind = SK_Other;
  // Starts as the full line and is cut down for AUTH and for unknown verbs; the raw line is not
  // stored.
  std::string shown = line;
  std::string detail;
  if (verb == "EHLO") {
    kind = SK_Ehlo;
  } else if (verb == "HELO") {
    kind = SK_Helo;
  } else if (verb == "STARTTLS") {
    kind = SK_StartTls;
  } else if (verb == "AUTH") {
    kind = SK_Auth;
    // "AUTH <mechanism>" stays; an initial response after it is a secret.
    const std::string rest = TrimBlanks(line.substr(4));
    const std::size_t space = rest.find(' ');
    // Upper case because ContinuationsOf compares this value. "AUTH plain xyz" gives the detail
    // "PLAIN" and is shown as "AUTH plain ****".
    detail = UpperAscii(rest.substr(0, space));
    shown = "AUTH " + rest.substr(0, space) +
            (space == std::string::npos ? "" : " " + std::string(kMasked));
  } else if (verb == "MAIL") {
    kind = SK_Mail;
  } else if (verb == "RCPT") {
    kind = SK_Rcpt;
  } else if (verb == "DATA") {
    kind = SK_Data;
  } else if (verb == "RSET") {
    kind = SK_Rset;
  } else if (verb == "QUIT") {
    kind = SK_Quit;
  } else if (verb != "NOOP") {
    shown = kMasked;  // nothing this client sends: shown as a secret would be
  }
  Note('C', shown);
  // The shown text, not the line, becomes Command, which DiagnosticsJson prints as it is.
  Begin(kind, shown).Detail = detail;
}

void TDeliveryObserver::HandleReceive(const std::string& bytes) {
  // Looks at the first block received. A TLS record starts with a content type from 0x14 to 0x17
  // followed by 0x03, while an SMTP reply starts with a digit, so the two cannot be confused.
  if (!sawBytes_ && !tlsActive_ && bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 >= 0x14 && b0 <= 0x17 && bytes[1] == '\x03') {
      tlsRecordSeen_ = true;
      char head[64];
      std::snprintf(head, sizeof head, "%02x %02x ...", b0, static_cast<unsigned char>(bytes[1]));
      Note('*', std::string("the server's first bytes look like a TLS record (") + head + ")");
    }
  }
  sawBytes_ = true;
  // Raw TLS bytes would give meaningless reply lines, so they are ignored unless a TLS session
  // comes up.
  if (tlsRecordSeen_ && !tlsActive_) return;
  for (char c : bytes) {
    if (c == '\n' || c == '\r') {
      // CR LF, a lone LF and a lone CR each end a line, as the client reads them.
      const bool secondHalf = c == '\n' && rxCr_;
      // Kept between calls, so a CR at the end of one block and an LF at the start of the next
      // still make one line end.
      rxCr_ = c == '\r';
      if (secondHalf) continue;
      // "250-SIZE" announces more lines, "250 OK" ends the reply, and so does a line too short to
      // have a fourth character. This has to be worked out before TakeReplyLine empties rxLine_.
      const bool last = rxLine_.size() < 4 || rxLine_[3] != '-';
      TakeReplyLine();
      if (last) CompleteReply();
      continue;
    }
    rxCr_ = false;
    // Bounds the memory a line without an end can take; further characters are dropped until the
    // line ends.
    if (rxLine_.size() < 65536) rxLine_ += c;
  }
}

void TDeliveryObserver::TakeReplyLine() {
  // Keeps the first line unmasked for CompleteReply, which needs the reply code and enhanced code
  // that the masked form would hide in part.
  if (replyLines_.empty()) replyHead_ = rxLine_;
  // While a login is under way a reply may echo or carry what was sent (a challenge, the
  // credentials of a careless server): only its code and size are kept.
  const TStageRecord* open = OpenStage();
  std::string shown = open != nullptr && open->Kind == SK_Auth ? MaskedReplyLine(rxLine_) : rxLine_;
  Note('S', shown);
  replyLines_.push_back(std::move(shown));
  rxLine_.clear();
}

// Hands the collected lines to the waiting stage, judges them and starts what follows from them:
// the capability list, the message mode or the TLS stage.
void TDeliveryObserver::CompleteReply() {
  std::vector<std::string> lines;
  // The swap empties the collection at once, so the next reply starts fresh even when this one is
  // dropped below.
  lines.swap(replyLines_);
  if (lines.empty()) return;
  TStageRecord* open = OpenStage();
  if (open == nullptr) {
    Note('*', "a reply nobody asked for");
    return;
  }
  parser_->ParseEnhancedStatus(replyHead_);
  // Reply holds the latest answer only. In a login with several steps the lines of the earlier 334
  // move to Exchange before they are replaced.
  if (open->Kind == SK_Auth && open->Answered) {
    for (const std::string& line : open->Reply) open->Exchange.push_back("S: " + line);
  }
  open->Answered = true;
  open->ReplyCode = ReplyCodeOf(replyHead_);
  open->Enh1 = parser_->EnhCode1();
  open->Enh2 = parser_->EnhCode2();
  open->Enh3 = parser_->EnhCode3();
  open->EnhancedText = parser_->EnhancedStatusText();
  open->Reply = std::move(lines);
  open->EndMs = Now();
  open->Ok = ReplyOk(open->Kind, open->ReplyCode);
  // A reply did arrive, so an error noted while waiting no longer explains the stage.
  open->Error.clear();
  // An AUTH exchange waits on after 334; every other stage ends with its reply.
  if (!(open->Kind == SK_Auth && open->ReplyCode == 334)) open->Open = false;

  // The first line of an EHLO reply is the server's own greeting, so the list starts at index 1.
  // "250-SIZE 1000" becomes "SIZE 1000". Each accepted EHLO replaces the list, because the offer
  // can change after STARTTLS.
  if ((open->Kind == SK_Ehlo) && open->Ok) {
    capabilities_.clear();
    for (std::size_t i = 1; i < open->Reply.size(); ++i)
      capabilities_.push_back(open->Reply[i].size() > 4 ? open->Reply[i].substr(4) : std::string());
  }
  // HELO announces no extensions, so an older list would be misleading.
  if (open->Kind == SK_Helo && open->Ok) capabilities_.clear();
  // From now on HandleSend counts what is sent as message text, until the final dot.
  if (open->Kind == SK_Data && open->ReplyCode == 354) {
    inData_ = true;
    dataBytes_ = dataLines_ = 0;
  }
  if (open->Kind == SK_StartTls && open->ReplyCode == 220) {
    tlsPending_ = true;
    tls_.Attempted = true;
    // Begin can move the vector's elements, so open must not be used after this call.
    Begin(SK_Tls, "").Detail = "after STARTTLS";
    Note('*', "TLS handshake");
  }
}

// Asks in the order of a session, and a stage fails if any record of its kind does: one refused
// recipient among three gives FS_Rcpt, provided nothing earlier failed. Detach must have settled
// the stages first.
TFailStage TDeliveryObserver::FirstFailingStage() const {
  auto failed = [&](TStageKind kind) {
    for (const TStageRecord& s : stages_)
      if (s.Kind == kind && !s.Ok) return true;
    return false;
  };
  auto succeeded = [&](TStageKind kind) {
    for (const TStageRecord& s : stages_)
      if (s.Kind == kind && s.Ok) return true;
    return false;
  };
  if (failed(SK_Connect)) return FS_Connect;
  if (failed(SK_Tls)) return FS_Tls;
  if (failed(SK_Greeting)) return FS_Greeting;
  // A refused EHLO does not count if the client fell back to HELO and that was accepted.
  if ((failed(SK_Ehlo) && !succeeded(SK_Helo)) || failed(SK_Helo)) return FS_Ehlo;
  if (failed(SK_StartTls) || StartTlsMissing()) return FS_StartTls;
  const bool sessionOpen = succeeded(SK_Ehlo) || succeeded(SK_Helo);
  // The client's word decides here, not the records: a refused mechanism is no failure if another
  // one then worked. A login that was never tried counts as failed.
  if (hasCredentials_ && sessionOpen && !authDone_) return FS_Auth;
  if (failed(SK_Mail)) return FS_Mail;
  if (failed(SK_Rcpt)) return FS_Rcpt;
  if (failed(SK_Data) || failed(SK_Message)) return FS_Data;
  if (failed(SK_Quit) || failed(SK_Rset)) return FS_Quit;
  return FS_None;
}

// True when STARTTLS was wanted, the session opened and the command was never sent. A STARTTLS
// that was sent and refused gives false, since it has a failed stage of its own.
bool TDeliveryObserver::StartTlsMissing() const {
  if (!autoTls_ || fullSsl_) return false;
  bool sessionOpen = false;
  for (const TStageRecord& s : stages_) {
    if (s.Kind == SK_StartTls) return false;
    sessionOpen = sessionOpen || ((s.Kind == SK_Ehlo || s.Kind == SK_Helo) && s.Ok);
  }
  return sessionOpen;
}

TFailStage TDeliveryObserver::FailingStage() const {
  // Even a successful delivery names the STARTTLS stage when the mail went without the TLS asked
  // for, so "ok" can be true beside a failing stage.
  if (ok_) return StartTlsMissing() ? FS_StartTls : FS_None;
  const TFailStage evidence = FirstFailingStage();
  if (evidence != FS_None) return evidence;
  struct TLabel {
    const char* Prefix;
    TFailStage Stage;
  };
  static const TLabel kLabels[] = {
      {"SMTP ERROR: MailFrom:", FS_Mail},   {"SMTP ERROR: MailTo:", FS_Rcpt},
      {"SMTP ERROR: MailData:", FS_Data},   {"SMTP ERROR: Logout:", FS_Quit},
      {"SMTP ERROR: Reset:", FS_Quit},      {"SMTP ERROR: StartTLS:", FS_StartTls},
      {"SMTP ERROR: Connect:", FS_Connect},
  };
  // The fallback when no record shows a failure: the first line of the report that is not empty is
  // compared with the known prefixes. Later lines are not looked at.
  for (const std::string& line : TStringList::FromText(report_)) {
    if (line.empty()) continue;
    for (const TLabel& label : kLabels)
      if (line.rfind(label.Prefix, 0) == 0) return label.Stage;
    break;
  }
  return FS_Other;
}

// Derives the advice from the settled records. The list is cleared first, so running it again does
// not double the entries, and the order of the blocks is the order in which hints are shown.
void TDeliveryObserver::BuildHints() {
  hints_.clear();
  // Returns the first record of a kind, so a repeated command is judged here by its first attempt.
  auto find = [&](TStageKind kind) -> const TStageRecord* {
    for (const TStageRecord& s : stages_)
      if (s.Kind == kind) return &s;
    return nullptr;
  };
  auto hasCapability = [&](const char* keyword) {
    // A capability matches by its beginning in upper case, so the keyword passed in must be in
    // upper case too.
    for (const std::string& line : capabilities_)
      if (UpperAscii(line).rfind(keyword, 0) == 0) return true;
    return false;
  };
  const TStageRecord* tls = find(SK_Tls);
  const TStageRecord* greeting = find(SK_Greeting);
  const bool sessionOpen = [&] {
    for (const TStageRecord& s : stages_)
      if ((s.Kind == SK_Ehlo || s.Kind == SK_Helo) && s.Ok) return true;
    return false;
  }();

  if (tls_.VerifyOff)
    hints_.push_back("Certificate verification was off: the server's identity was not checked.");

  // TLS from the first byte against a server that starts in plain text.
  if (fullSsl_ && tls != nullptr && !tls->Ok &&
      (ContainsNoCase(tls->Error, "wrong version number") ||
       ContainsNoCase(tls->Error, "packet length too long") ||
       ContainsNoCase(tls->Error, "unknown protocol") ||
       ContainsNoCase(tls->Error, "record layer"))) {
    // Handshake failures share one socket code, so the cause is read from the wording of the
    // error; other wordings give no such hint.
    hints_.push_back("The server answered in plain text instead of a TLS handshake (\"" +
                     tls->Error +
                     "\"): this port starts without TLS. Use STARTTLS (\"AutoTSL\", --starttls) "
                     "instead of TLS from the first byte; port 587 usually works that way.");
  }
  // Plain or STARTTLS against a port that waits for a TLS handshake.
  if (!fullSsl_ && greeting != nullptr && !greeting->Ok) {
    if (tlsRecordSeen_) {
      hints_.push_back(
          "The server's first bytes look like a TLS record, not an SMTP greeting: this "
          "port expects TLS from the first byte (\"FullSSL\", --tls); port 465 "
          "usually works that way.");
    } else if (!greeting->Answered && !sawBytes_ && lastErrorCode_ == 10060) {
      // Reached when not a single byte came and the last error was a time-out. OnAfterConnect
      // resets that error, so it belongs to the wait for the greeting and not to a failed attempt
      // to connect.
      hints_.push_back(
          "No greeting arrived within the time-out: this port seems to wait for a TLS "
          "handshake. Use TLS from the first byte (\"FullSSL\", --tls); port 465 "
          "usually works that way.");
    }
  }
  // STARTTLS asked for but not to be had: the client holds the credentials back.
  const bool startTlsMissing = StartTlsMissing();
  if (startTlsMissing) {
    hints_.push_back(
        hasCredentials_
            ? "STARTTLS was asked for but the server did not offer it: the password was not sent "
              "(it would have gone over the connection in clear), and the session was ended. "
              "Check the port (587 usually offers STARTTLS) or use TLS from the first byte "
              "(\"FullSSL\", --tls)."
            : "STARTTLS was asked for but the server did not offer it: the session went on "
              "without TLS, and the mail went over the connection in clear.");
  }
  // A reply that broke one of the client's limits.
  if (!sessionEnd_.empty() && !stages_.empty()) {
    hints_.push_back(std::string("The server's reply at the ") + StageName(stages_.back().Kind) +
                     " stage broke a limit of this client (" + sessionEnd_ +
                     "): the connection was closed there and nothing more was sent.");
  }
  // Credentials given but no AUTH offered, or none this client knows.
  if (hasCredentials_ && sessionOpen && !startTlsMissing && find(SK_Auth) == nullptr) {
    std::string offered;
    for (const std::string& line : capabilities_) {
      const std::string upper = UpperAscii(line);
      // Both spellings, "AUTH " and "AUTH=", are in use. If several lines match, the last one is
      // quoted.
      if (upper.rfind("AUTH ", 0) == 0 || upper.rfind("AUTH=", 0) == 0) offered = line;
    }
    if (offered.empty()) {
      std::string hint =
          "A user name or password was given, but the server offered no AUTH: no "
          "login was tried.";
      // The advice makes sense only while the session is not yet encrypted and the server offers
      // the command.
      if (!tls_.Established && hasCapability("STARTTLS"))
        hint += " Many servers offer AUTH only after STARTTLS (\"AutoTSL\", --starttls).";
      hints_.push_back(hint);
    } else {
      hints_.push_back("The server offers \"" + offered +
                       "\", none of which this tool speaks (CRAM-MD5, PLAIN, LOGIN): no login was "
                       "tried.");
    }
  }
  // Every offered mechanism tried and refused.
  {
    std::string refused;
    bool any = false;
    bool anyOk = false;
    for (const TStageRecord& s : stages_) {
      if (s.Kind != SK_Auth) continue;
      any = true;
      // One accepted mechanism is enough to drop the whole hint, however many were refused before
      // it.
      anyOk = anyOk || s.Ok;
      const std::string reply = s.Answered        ? QuotedReply(s)
                                : s.Error.empty() ? "no reply"
                                                  : s.Error;
      // Builds a list such as "CRAM-MD5: 535 5.7.8; LOGIN: 535 5.7.8".
      refused += (refused.empty() ? "" : "; ") + s.Detail + ": " + reply;
    }
    if (any && !anyOk)
      hints_.push_back("Every login mechanism tried was refused - " + refused + ".");
  }
  // The certificate refused.
  if (tls != nullptr && !tls->Ok && card_.Present && card_.Checked && card_.VerifyCode != 0) {
    std::string hint = "The server's certificate was refused: " + card_.VerifyText + ".";
    // The cases add advice to the verifier's own text; a code not listed here leaves that text
    // alone.
    switch (card_.VerifyCode) {
      case 2:
      case 18:
      case 19:
      case 20:
      case 21:
        hint += " If you trust this server, name its certificate authority with --ca-file.";
        break;
      case 62:
      case 64: {
        std::string names;
        for (const std::string& n : card_.AltNames) names += (names.empty() ? "" : ", ") + n;
        // The common name stands in when the certificate lists no alternative names.
        hint += " It is made out for " + (names.empty() ? "CN=" + card_.CommonName : names) +
                "; connect by one of those names.";
        break;
      }
      case 10:
        hint += " It ran out on " + card_.NotAfter + ".";
        break;
      case 9:
        hint += " It starts on " + card_.NotBefore + "; check this computer's clock.";
        break;
      default:
        break;
    }
    hints_.push_back(hint);
  }
  // Refusals read in context, one per stage and code.
  std::vector<std::string> seen;
  for (const TStageRecord& s : stages_) {
    // Without a reply there is no code to interpret.
    if (s.Ok || !s.Answered) continue;
    const std::string hint = RefusalHint(s);
    if (hint.empty()) continue;
    bool dup = false;
    // Compares the whole hint, quoted reply included: two recipients refused with identical lines
    // give one hint, lines that differ give two.
    for (const std::string& h : seen) dup = dup || h == hint;
    if (dup) continue;
    seen.push_back(hint);
    hints_.push_back(hint);
  }
}

// Gives lines such as "[   0.012] C: QUIT", with "* " in place of the letter and colon for events.
std::vector<std::string> TDeliveryObserver::TranscriptLines() const {
  std::vector<std::string> lines;
  lines.reserve(transcript_.size());
  for (const TTranscriptEntry& e : transcript_) {
    lines.push_back(DurationText(e.Ms) +
                    (e.Kind == '*' ? std::string("* ") : std::string(1, e.Kind) + ": ") + e.Text);
  }
  return lines;
}

// Call it after Detach and SetOutcome, since it prints their results as they stand. Keys that may
// lack a value are mostly written as null, while some stage and TLS fields are left out when they
// do not apply.
std::string DiagnosticsJson(const TDeliveryObserver& observer, const TDiagnosticsRun& run) {
  TJsonWriter json;
  json.BeginObject();
  json.Key("target").BeginObject();
  json.Field("host", run.Host).Field("port", run.Port);
  json.Field("tls", run.FullSsl ? "from the first byte" : run.AutoTls ? "starttls" : "none");
  json.Field("certificate_verification", !run.Insecure);
  json.EndObject();
  json.Key("mode").String(run.StopAfter.empty() ? "delivery" : "probe");
  json.Key("stop_after");
  if (run.StopAfter.empty()) {
    json.Null();
  } else {
    json.String(run.StopAfter);
  }
  json.Key("insecure").Bool(run.Insecure);

  const TFailStage failing = observer.FailingStage();
  json.Key("verdict").BeginObject();
  json.Field("ok", observer.Ok());
  json.Key("first_failing_stage");
  if (failing == FS_None) {
    json.Null();
  } else {
    json.String(FailStageName(failing));
  }
  json.Field("exit_code", run.ExitCode);
  std::vector<std::string> report;
  // Blank lines in the client's report are dropped, so the array holds just lines with text.
  for (const std::string& line : TStringList::FromText(observer.Report()))
    if (!line.empty()) report.push_back(line);
  json.Key("report").StringArray(report);
  json.EndObject();

  json.Key("stages").BeginArray();
  for (const TStageRecord& s : observer.Stages()) {
    json.BeginObject();
    json.Field("stage", StageName(s.Kind));
    json.Field("ok", s.Ok);
    if (!s.Command.empty()) json.Field("command", s.Command);
    if (!s.Detail.empty()) json.Field("detail", s.Detail);
    if (s.Answered) {
      json.Field("reply_code", s.ReplyCode);
      json.Key("enhanced_code");
      if (s.Enh1 == 0) {
        json.Null();
      } else {
        json.String(EnhancedCode(s));
      }
      json.Field("enhanced_text", s.EnhancedText);
      json.Key("reply").StringArray(s.Reply);
    }
    if (!s.Exchange.empty()) json.Key("exchange").StringArray(s.Exchange);
    if (!s.Error.empty()) json.Field("error", s.Error);
    json.Field("start_ms", s.StartMs);
    // A stage whose end time lies before its start, as when no end was recorded, gets a duration
    // of 0 instead of a negative one.
    json.Field("duration_ms", (s.EndMs >= s.StartMs ? s.EndMs - s.StartMs : std::int64_t{0}));
    json.EndObject();
  }
  json.EndArray();

  const TTlsSummary& tls = observer.Tls();
  json.Key("tls").BeginObject();
  json.Field("attempted", tls.Attempted).Field("established", tls.Established);
  json.Field("from_first_byte", tls.FromFirstByte);
  json.Field("verification", !tls.VerifyOff);
  // Established is not taken back when the session ends, so these fields describe a TLS session
  // that has since been closed as well.
  if (tls.Established) {
    json.Field("protocol", tls.Protocol)
        .Field("cipher", tls.Cipher)
        .Field("cipher_bits", tls.CipherBits);
  }
  json.Key("failure");
  if (tls.Failure.empty()) {
    json.Null();
  } else {
    json.String(tls.Failure);
  }
  json.EndObject();

  const TCertificateCard& card = observer.Certificate();
  json.Key("certificate");
  if (!card.Present) {
    json.Null();
  } else {
    json.BeginObject();
    json.Field("subject", card.Subject).Field("issuer", card.Issuer);
    json.Field("common_name", card.CommonName);
    json.Key("alt_names").StringArray(card.AltNames);
    json.Field("serial", card.Serial);
    json.Field("not_before", card.NotBefore).Field("not_after", card.NotAfter);
    json.Field("sha256", card.Sha256).Field("md5", card.Md5);
    json.Field("checked", card.Checked);
    json.Field("verify_code", card.VerifyCode);
    json.Field("verify_result", card.VerifyText);
    json.Field("checked_name", card.CheckedName);
    json.Field("protocol", card.Protocol).Field("cipher", card.Cipher);
    json.Field("cipher_bits", card.CipherBits);
    json.EndObject();
  }
  json.Key("hints").StringArray(observer.Hints());
  json.Key("transcript").BeginArray();
  for (const TTranscriptEntry& e : observer.Transcript()) {
    json.BeginObject();
    json.Field("ms", e.Ms);
    // Turns the transcript letters into words; whatever is not 'C' or 'S' counts as an event.
    json.Field("kind", e.Kind == 'C' ? "sent" : e.Kind == 'S' ? "received" : "event");
    json.Field("text", e.Text);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return json.Text();
}

// The short form for reading: transcript, certificate and hints, with CRLF line ends. Each heading
// is printed even when its section is empty; stages and verdict appear in the JSON alone.
std::string DiagnosticsText(const TDeliveryObserver& observer) {
  std::string text = "Transcript\r\n";
  for (const std::string& line : observer.TranscriptLines()) text += line + "\r\n";
  text += "\r\nCertificate\r\n";
  const std::vector<std::string> card = CertificateCardLines(observer.Certificate());
  if (card.empty()) text += "(the server presented none)\r\n";
  for (const std::string& line : card) text += line + "\r\n";
  text += "\r\nHints\r\n";
  if (observer.Hints().empty()) text += "(none)\r\n";
  for (const std::string& hint : observer.Hints()) text += "- " + hint + "\r\n";
  return text;
}

}  // namespace qvx
