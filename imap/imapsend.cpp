/*
 * Runs an IMAP session over the owned socket, from connecting to LOGOUT. A command is built with a
 * fresh tag and handed to Run, which writes it through SendLine and pulls responses through
 * NextResponse until the one with that tag arrives. Untagged responses change the session's state
 * in Absorb before a command's hook sees them. Failed sends, failed reads and responses out of
 * step lead to EndSession, which closes the socket and keeps the reason; SessionOver then stops
 * commands until ConnectServer clears it. OpenSession fixes the order: connection, greeting,
 * capabilities, STARTTLS, login.
 */
#include "imap/imapsend.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "codec/deadline.h"
#include "codec/safe_text.h"
#include "codec/strutil.h"
#include "net/errors.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"

namespace qvx {

namespace {

// All the responses of one command must arrive within this many Timeouts, however their bytes
// trickle in (as the SMTP client bounds one reply).
constexpr std::int64_t kCommandDeadlineTimeouts = 5;
// How much of a response that never ended a trace is told.
constexpr std::size_t kPartialShown = 256;

// The time limits are worked out in 64 bits and may not fit the 32-bit deadline: a Timeout of
// 600000000 gives 3000000000 ms, which becomes 2147483647 here instead of wrapping to a negative
// number.
std::int32_t Clamped(std::int64_t ms) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

TIMAPSend::TIMAPSend() : TIMAPSend(std::make_unique<TTCPBlockSocket>()) {}

TIMAPSend::TIMAPSend(std::unique_ptr<TTCPBlockSocket> sock) : Sock_(std::move(sock)) {
  // The socket keeps a pointer back to this object, which stays valid because the class cannot be
  // copied. The socket passed in must not be null, since it is dereferenced here.
  Sock_->Owner = this;
}

TIMAPSend::~TIMAPSend() {
  // Left to the order of the members, the socket would outlive reader_ and the other private
  // members declared after it while its Owner still pointed at this object.
  Sock_.reset();
  WipeSecret(Password);
  WipeSecret(OAuthToken);
}

bool TIMAPSend::HasCapability(std::string_view name) const {
  const std::string upper = UpperAscii(name);
  return std::find(capabilities_.begin(), capabilities_.end(), upper) != capabilities_.end();
}

bool TIMAPSend::TlsActive() const {
  return Sock_->TlsLayer() != nullptr && Sock_->TlsLayer()->TlsActive();
}

std::string TIMAPSend::NextTag() {
  char tag[16];
  // The counter runs on across connections. It gives A0001, then A9999, A10000 and A99999, and the
  // 100000th tag is A0000, so a tag has at most six characters and fits the buffer.
  std::snprintf(tag, sizeof tag, "A%04u", static_cast<unsigned>(++tagCounter_ % 100000));
  return tag;
}

// Records a refusal without touching the connection, sessionEnd_ or lastTagged_, so a session that
// is still open can go on with another command.
void TIMAPSend::NotSent(TImapStep step, std::string why) {
  errorText_ = std::move(why);
  if (Trace != nullptr) Trace->CommandNotSent(step, errorText_);
}

bool TIMAPSend::RefuseValue(TImapStep step, const char* what) {
  NotSent(step, std::string("Command not sent: the ") + what + " contains CR, LF or NUL");
  return false;
}

bool TIMAPSend::SessionOver(TImapStep step) {
  if (sessionEnd_.empty()) return false;
  NotSent(step, "Command not sent: the session was ended after " + sessionEnd_);
  return true;
}

void TIMAPSend::EndSession(std::string why) {
  // The first reason is kept, as later ones tend to be mere consequences. It must not be empty,
  // because an empty sessionEnd_ is what marks the session as open.
  if (sessionEnd_.empty()) sessionEnd_ = std::move(why);
  loggedIn_ = false;
  selected_.clear();
  Sock_->CloseConnection();
}

bool TIMAPSend::ConnectServer() {
  sessionEnd_.clear();
  errorText_.clear();
  byeText_.clear();
  capabilities_.clear();
  loggedIn_ = false;
  selected_.clear();
  lastTagged_ = TImapResponse{};
  // A new reader drops bytes left over from the previous connection, which would otherwise be
  // parsed as the new server's greeting.
  reader_ = TImapResponseReader(Limits);
  Sock_->CloseConnection();
  Sock_->BindTo(IPInterface, "0");
  if (Sock_->LastErrorCode() == 0) Sock_->ConnectTo(TargetHost, TargetPort);
  if (Sock_->LastErrorCode() == 0 && FullSSL) StartTls(true);
  if (Sock_->LastErrorCode() != 0) {
    // This replaces the text StartTls set for a failed handshake with one that names the host and
    // port as well.
    errorText_ = "No connection to " + TerminalSafe(TargetHost) + ":" + TerminalSafe(TargetPort) +
                 ": " + Sock_->LastErrorText();
    return false;
  }
  return true;
}

bool TIMAPSend::StartTls(bool fromFirstByte) {
  if (Trace != nullptr) Trace->TlsStarting(fromFirstByte);
  // Without a connection time-out of the socket's own the handshake gets Timeout, so a peer
  // that goes silent cannot hold it; the socket's setting is put back however it ends.
  const std::int32_t own = Sock_->ConnectionTimeout;
  // With ConnectionTimeout 0 and Timeout 60000 the handshake runs under 60000 ms; a
  // ConnectionTimeout of 5000 is left as it is.
  const bool bounded = own <= 0 && Timeout > 0;
  if (bounded) Sock_->ConnectionTimeout = Timeout;
  try {
    Sock_->StartTlsClient();
  } catch (...) {
    Sock_->ConnectionTimeout = own;
    throw;
  }
  Sock_->ConnectionTimeout = own;
  if (Sock_->LastErrorCode() != 0) {
    errorText_ = "TLS handshake failed: " + Sock_->LastErrorText();
    if (Trace != nullptr) Trace->TlsRefused(Sock_->LastErrorText());
    // The session is not ended here: that is up to the caller, and UpgradeToTls does it.
    return false;
  }
  if (Trace != nullptr) Trace->TlsUp();
  return true;
}

void TIMAPSend::Absorb(const TImapResponse& r) {
  // A new list replaces the old one as a whole, and a response that carries none leaves it alone.
  // Only untagged responses come here; Run takes the list of a tagged one itself.
  if (!r.Capabilities.empty()) capabilities_ = r.Capabilities;
  switch (r.Data) {
    case ID_Exists:
      exists_ = r.Number;
      break;
    case ID_Expunge:
      // The count is unsigned, so an EXPUNGE at 0 would otherwise turn it into 4294967295.
      if (exists_ > 0) --exists_;
      break;
    case ID_Status:
      if (r.Status == IS_Bye) byeText_ = r.Text;
      if (r.Code == "UIDVALIDITY" || r.Code == "UIDNEXT") {
        const std::vector<std::uint32_t> n = CodeNumbers(r.CodeArgs);
        // A code that does not yield exactly one number leaves the earlier value standing.
        if (n.size() == 1) (r.Code == "UIDVALIDITY" ? uidValidity_ : uidNext_) = n[0];
      }
      break;
    default:
      break;
  }
}

void TIMAPSend::FailRead(TImapStep step, TImapReadEnd end, bool secret) {
  std::string limit;
  const std::int64_t wait = Timeout;
  switch (end) {
    case IE_Limit:
      limit = reader_.Limit();
      break;
    case IE_Silent:
      limit = "no response within " + std::to_string(wait) + " ms";
      break;
    case IE_Deadline:
      limit = "responses not complete within the command's time limit";
      break;
    case IE_Closed:
      limit = byeText_.empty()
                  ? "the server closed the connection"
                  : "the server ended the session (BYE " + TerminalSafe(byeText_) + ")";
      break;
    default:
      limit = "a failed read: " + Sock_->LastErrorText();
      break;
  }
  if (Trace != nullptr) {
    TImapReadFailure failure;
    failure.Step = step;
    failure.End = end;
    // A broken bound is found by the reader, not the socket, so the socket has no error to report
    // and a message-size code is given instead. In the other cases its error is read here, before
    // EndSession closes the connection.
    failure.ErrorCode = end == IE_Limit ? WSAEMSGSIZE : Sock_->LastErrorCode();
    failure.ErrorText = end == IE_Limit ? limit : Sock_->LastErrorText();
    failure.Limit = limit;
    failure.Secret = secret;
    if (!secret) failure.Partial = reader_.Pending(kPartialShown);
    Trace->ReadFailed(failure);
  }
  errorText_ = "The session ended: " + limit;
  EndSession(limit);
}

TImapReadEnd TIMAPSend::NextResponse(TImapStep step, TImapResponse& response, std::int32_t waitMs,
                                     bool quiet) {
  TImapRawResponse raw;
  TImapReadEnd end = IE_Complete;
  for (;;) {
    // The reader is asked before the socket because one chunk may hold several responses. If "*
    // SEARCH 4 9" and "A0003 OK" arrive together, the second call finds its response already
    // buffered; receiving first would wait for bytes that need not come.
    const TImapReadState state = reader_.Next(raw);
    if (state == IRS_Response) break;
    if (state == IRS_Broken) {
      end = IE_Limit;
      break;
    }
    std::string chunk = Sock_->ReceiveChunk(waitMs);
    if (const std::int32_t error = Sock_->LastErrorCode(); error != 0) {
      // The deadline is asked about first, since a passed deadline and plain silence share the
      // same socket code.
      end = Sock_->ReadDeadlinePassed() ? IE_Deadline
            : error == WSAETIMEDOUT     ? IE_Silent
            : error == WSAECONNRESET    ? IE_Closed
                                        : IE_Failed;
      break;
    }
    reader_.Feed(chunk);
  }
  const bool secret = step == IM_Login;
  if (end != IE_Complete) {
    // On quiet silence the session stays open, and a response received in part stays in the reader
    // for the next call.
    if (!(quiet && end == IE_Silent)) FailRead(step, end, secret);
    return end;
  }
  response = ParseImapResponse(raw);
  if (Trace != nullptr) {
    TImapTraceResponse told;
    told.Step = step;
    told.Kind = response.Kind;
    told.Tag = response.Tag;
    told.Status = response.Status;
    told.Code = response.Code;
    told.Lines = raw.Lines;
    for (const std::string& literal : raw.Literals) told.LiteralSizes.push_back(literal.size());
    told.Bytes = raw.WireBytes;
    told.Secret = secret;
    told.Final = response.Kind == IK_Tagged && response.Tag == runningTag_;
    told.Accepted = told.Final ? response.Status == IS_Ok : response.Kind == IK_Continuation;
    Trace->ResponseRead(told);
  }
  // A tagged response changes no state here; Run first checks that its tag is the running one.
  if (response.Kind == IK_Untagged) Absorb(response);
  return IE_Complete;
}

// Untagged responses must have been handled before this call. While A0007 runs, an "A0006 OK" ends
// the session, because answers could no longer be matched to their commands.
bool TIMAPSend::IsOurs(const TImapResponse& r, TImapStep step) {
  if (r.Kind == IK_Tagged && r.Tag == runningTag_) return true;
  const std::string why = r.Kind == IK_Tagged ? "a tagged response to a command never sent"
                          : r.Kind == IK_Continuation
                              ? "a continuation request the command did not ask for"
                              : "a response that is neither tagged, untagged nor a continuation";
  if (Trace != nullptr) {
    TImapReadFailure failure;
    failure.Step = step;
    failure.End = IE_Failed;
    failure.Limit = why;
    Trace->ReadFailed(failure);
  }
  errorText_ = "The session ended: " + why;
  EndSession(why);
  return false;
}

bool TIMAPSend::SendLine(TImapStep step, std::string_view bytes, bool secret) {
  std::string line;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of a
  // secret in freed memory that the wipe below does not reach.
  line.reserve(bytes.size() + 2);
  line.append(bytes).append("\r\n");
  Sock_->SendText(line);
  if (secret) WipeSecret(line);
  if (Sock_->LastErrorCode() == 0) return true;
  const std::string why = "a command that could not be sent (" + Sock_->LastErrorText() + ")";
  if (Trace != nullptr) {
    TImapReadFailure failure;
    failure.Step = step;
    failure.End = IE_Failed;
    failure.ErrorCode = Sock_->LastErrorCode();
    failure.ErrorText = Sock_->LastErrorText();
    failure.Limit = why;
    Trace->ReadFailed(failure);
  }
  errorText_ = "The session ended: " + why;
  EndSession(why);
  return false;
}

// Returns false in every case so that Run can return it directly. The session stays open: a NO or
// BAD is a complete answer.
bool TIMAPSend::Refused(const TImapResponse& tagged, std::string_view verb, TImapStep step) {
  std::string text = std::string(verb) + " refused: " +
                     (tagged.Status == IS_None ? "(no status)" : ImapStatusName(tagged.Status));
  if (!tagged.Code.empty()) text += " [" + TerminalSafe(tagged.Code) + "]";
  // A login's answer may echo what was sent; the code says enough.
  if (step != IM_Login && !tagged.Text.empty()) text += " " + TerminalSafe(tagged.Text);
  errorText_ = std::move(text);
  return false;
}

bool TIMAPSend::Run(TImapStep step, TImapCommandLine& line) {
  return Run(step, line, THooks());
}

bool TIMAPSend::Run(TImapStep step, TImapCommandLine& line, THooks hooks) {
  if (SessionOver(step)) return false;
  errorText_.clear();
  const std::vector<std::string>& pieces = line.Pieces();
  const std::vector<std::string>& literals = line.Literals();
  // The first piece has to start with the tag and a space: "A0003 SELECT {12}" gives "A0003".
  // There is one more piece than there are literals, and they go out alternately, starting and
  // ending with a piece.
  runningTag_ = pieces.front().substr(0, pieces.front().find(' '));
  reader_.ResetCount();
  // A Timeout of 60000 gives 300000 ms, or 420000 with an ExtraMs of 120000. Without a Timeout the
  // -1 goes past Clamped, which would turn it into 0. The one limit covers the waits between
  // literals as well as the final response.
  const std::int64_t limit =
      Timeout > 0 ? kCommandDeadlineTimeouts * Timeout + std::max(hooks.ExtraMs, 0) : -1;
  const TReadDeadlineScope bound(*Sock_, TDeadline(limit < 0 ? -1 : Clamped(limit)));
  const bool secret = line.HasSecret();
  const bool waitEach = line.Synchronizing();

  if (Trace != nullptr) {
    TImapCommand told{step, runningTag_, line.Shown(), hooks.Mechanism, {}, line.SecretBytes()};
    for (const std::string& literal : literals) told.LiteralSizes.push_back(literal.size());
    Trace->CommandSent(told);
  }
  TImapResponse r;
  earlyFinal_.reset();
  if (!waitEach) {
    // Everything in one send: no literal waits for the server (LITERAL+), or there is none.
    std::string all;
    std::size_t size = 0;
    // Each piece is counted with a CR LF, though the last one is added by SendLine, so the reserve
    // is 2 bytes more than needed and the string is not moved while it fills.
    for (std::size_t i = 0; i < pieces.size(); ++i)
      size += pieces[i].size() + 2 + (i < literals.size() ? literals[i].size() : 0);
    all.reserve(size);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) all.append(literals[i - 1]);
      all.append(pieces[i]);
      if (i + 1 < pieces.size()) all.append("\r\n");
    }
    const bool sent = SendLine(step, all, secret);
    WipeSecret(all);
    if (!sent) return false;
  } else {
    if (!SendLine(step, pieces[0], secret)) return false;
    for (std::size_t i = 0; i < literals.size(); ++i) {
      // S: + Ready for literal data   (or the tagged refusal of the whole command)
      for (;;) {
        if (NextResponse(step, r, Timeout) != IE_Complete) return false;
        if (r.Kind == IK_Untagged) {
          if (hooks.Untagged) hooks.Untagged(r);
          continue;
        }
        if (r.Kind == IK_Continuation) break;
        // A tagged response here means the server wants no literal. The rest must stay unsent, as
        // it would be read as new commands.
        if (!IsOurs(r, step)) return false;
        lastTagged_ = r;
        if (!r.Capabilities.empty()) capabilities_ = r.Capabilities;
        return Refused(r, line.Words(), step);
      }
      std::string rest;
      rest.reserve(literals[i].size() + pieces[i + 1].size());
      // The literal's announced length ends where the next piece begins, so both go in one send;
      // that piece either announces the next literal or ends the command.
      rest.append(literals[i]).append(pieces[i + 1]);
      const bool sent = SendLine(step, rest, secret);
      WipeSecret(rest);
      if (!sent) return false;
    }
  }
  for (;;) {
    if (NextResponse(step, r, Timeout) != IE_Complete) return false;
    if (r.Kind == IK_Untagged) {
      if (hooks.Untagged) hooks.Untagged(r);
      continue;
    }
    if (r.Kind == IK_Continuation && hooks.Continue) {
      if (!hooks.Continue(r)) return false;
      // A response left here by the hook skips IsOurs, so the hook must have matched its tag.
      if (!earlyFinal_) continue;
      // The hook read the tagged response itself (a server that ended IDLE on its own).
      r = std::move(*earlyFinal_);
      earlyFinal_.reset();
      break;
    }
    if (!IsOurs(r, step)) return false;
    break;
  }
  // Stored for an OK and a refusal alike; LoggedInNow looks at its code to see whether the
  // capabilities came with the OK.
  lastTagged_ = r;
  if (!r.Capabilities.empty()) capabilities_ = r.Capabilities;
  if (r.Status == IS_Ok) return true;
  return Refused(r, line.Words(), step);
}

bool TIMAPSend::ReadGreeting() {
  if (SessionOver(IM_Greeting)) return false;
  // No command is running yet, so a tag from an earlier connection must not mark a response as
  // final.
  runningTag_.clear();
  reader_.ResetCount();
  const TReadDeadlineScope bound(
      *Sock_, TDeadline(Timeout > 0 ? Clamped(kCommandDeadlineTimeouts * Timeout) : -1));
  TImapResponse r;
  if (NextResponse(IM_Greeting, r, Timeout) != IE_Complete) return false;
  if (r.Kind == IK_Untagged && (r.Status == IS_Ok || r.Status == IS_Preauth)) {
    loggedIn_ = r.Status == IS_Preauth;
    return true;
  }
  const std::string why =
      r.Kind == IK_Untagged && r.Status == IS_Bye
          ? "the server refused the connection (BYE " + TerminalSafe(r.Text) + ")"
          : "a greeting that is neither OK nor PREAUTH";
  errorText_ = "The session ended: " + why;
  EndSession(why);
  return false;
}

bool TIMAPSend::RequestCapabilities() {
  TImapCommandLine line(NextTag(), "CAPABILITY");
  return Run(IM_Capability, line);
}

bool TIMAPSend::UpgradeToTls() {
  if (!HasCapability("STARTTLS")) {
    NotSent(IM_StartTls, "STARTTLS is not offered");
    return false;
  }
  TImapCommandLine line(NextTag(), "STARTTLS");
  if (!Run(IM_StartTls, line)) return false;
  // Bytes after the OK came before TLS: nothing may take them as protected (RFC 3501 section
  // 6.2.1, the response-injection attack).
  if (reader_.Buffered() > 0) {
    // The trace is told of a start although no handshake begins, so that its refusal follows a
    // start as in StartTls.
    if (Trace != nullptr) {
      Trace->TlsStarting(false);
      Trace->TlsRefused(kTlsPlaintextBeforeHandshakeText);
    }
    errorText_ = std::string("TLS handshake refused: ") + kTlsPlaintextBeforeHandshakeText;
    EndSession(kTlsPlaintextBeforeHandshakeText);
    return false;
  }
  if (!StartTls(false)) {
    EndSession(errorText_);
    return false;
  }
  // Cleared before asking, so that a refused CAPABILITY leaves an empty list and not the one
  // received before TLS.
  capabilities_.clear();
  return RequestCapabilities();
}

bool TIMAPSend::OpenSession() {
  if (!ConnectServer()) return false;
  if (!ReadGreeting()) return false;
  // ConnectServer emptied the list, so whatever is in it now came with the greeting and saves a
  // round trip.
  if (capabilities_.empty() && !RequestCapabilities()) return false;
  const bool credentials = !UserName.empty() || !Password.empty() || !OAuthToken.empty();
  if (AutoTLS && !FullSSL && !loggedIn_) {
    if (HasCapability("STARTTLS")) {
      if (!UpgradeToTls()) return false;
    } else if (credentials && !PlainLogin) {
      NotSent(IM_StartTls,
              "Not logged in: STARTTLS was asked for but the server did not offer it, so the "
              "credentials were not sent");
      return false;
    }
  }
  if (loggedIn_ || !credentials) return true;
  return Login();
}

bool TIMAPSend::Logout() {
  TImapCommandLine line(NextTag(), "LOGOUT");
  // The BYE is untagged and Run reads past it, so the result rests on the tagged response. If the
  // server closes without one, the result is false and the error text quotes the BYE.
  const bool ok = Run(IM_Logout, line);
  loggedIn_ = false;
  selected_.clear();
  Sock_->CloseConnection();
  return ok;
}

}  // namespace qvx
