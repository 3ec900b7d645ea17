#include "smtp/smtpsend.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "codec/md5.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "net/blocksocket.h"
#include "net/errors.h"
#include "smtp/reply_parse.h"
#include "smtp/status_text.h"

namespace qvx {

namespace {

// A reply longer than this is hostile or broken; reading it on would let a server hold the
// client (and its memory) for as long as it likes.
constexpr std::size_t kMaxReplyLines = 1000;
// Longest reply line accepted (RFC 5321 section 4.5.3.1.5 allows 512 bytes).
constexpr std::int32_t kMaxReplyLineLength = 65536;
// One whole reply must arrive within this many Timeouts, however its bytes trickle in: five
// minutes with the default, the least RFC 5321 section 4.5.3.2 asks a client to wait.
constexpr std::int64_t kReplyDeadlineTimeouts = 5;
// How much of a line that never ended a trace is told.
constexpr std::size_t kPartialShown = 256;

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

TSMTPSend::TSMTPSend() : TSMTPSend(std::make_unique<TTCPBlockSocket>()) {}

TSMTPSend::TSMTPSend(std::unique_ptr<TTCPBlockSocket> sock) : Sock_(std::move(sock)) {
  Sock_->Owner = this;
  Sock_->ConvertLineEnd = true;
  Sock_->MaxLineLength = kMaxReplyLineLength;
  Timeout = 60000;
  TargetPort = "25";
  SystemName = Sock_->LocalHostName();
}

// The socket goes first (its closing status event may still read the last reply), then
// ESMTPcap_ and FullResult_ in reverse declaration order.
TSMTPSend::~TSMTPSend() {
  Sock_.reset();
}

void TSMTPSend::Refuse(TStageKind stage, const char* what) {
  ResultCode_ = 0;
  EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  ResultString_ = std::string("Command not sent: the ") + what + " contains CR, LF or NUL";
  FullResult_.Clear();
  FullResult_.Add(ResultString_);
  if (Trace != nullptr) Trace->CommandRefused(stage, ResultString_);
}

void TSMTPSend::Expect(TStageKind stage, TReplyRule rule) {
  expectedStage_ = stage;
  expectedRule_ = rule;
}

bool TSMTPSend::Ask(TStageKind stage, const std::string& command, const char* what, TReplyRule rule,
                    const std::string& shown, const std::string& mechanism) {
  if (HasLineBreakOrNul(command)) {
    Refuse(stage, what);
    return false;
  }
  Sock_->SendText(command + "\r\n");
  if (Trace != nullptr) Trace->CommandSent({stage, shown.empty() ? command : shown, mechanism});
  Expect(stage, rule);
  const std::int32_t code = ReadReply();
  return code >= rule.Low && code <= rule.High;
}

bool TSMTPSend::AskSecret(const std::string& line, TReplyRule rule) {
  // Base64 only, so it never holds a line break; the check stays for the rule's sake.
  if (HasLineBreakOrNul(line)) {
    Refuse(SK_Auth, "response");
    return false;
  }
  Sock_->SendText(line + "\r\n");
  if (Trace != nullptr) Trace->SecretSent(SK_Auth, line.size() + 2);
  Expect(SK_Auth, rule);
  const std::int32_t code = ReadReply();
  return code >= rule.Low && code <= rule.High;
}

std::int32_t TSMTPSend::ReadReply() {
  FullResult_.Clear();
  const std::int64_t deadline =
      Timeout > 0 ? std::min<std::int64_t>(Timeout * kReplyDeadlineTimeouts,
                                           std::numeric_limits<std::int32_t>::max())
                  : -1;
  Sock_->SetReadDeadline(static_cast<std::int32_t>(deadline));
  // Lifted however the read ends, a hook's exception included.
  struct LiftDeadline {
    TTCPBlockSocket& sock;
    ~LiftDeadline() { sock.SetReadDeadline(-1); }
  } lift{*Sock_};
  TReplyEnd end = RE_Complete;
  for (;;) {
    std::string line = Sock_->ReceiveLine(Timeout);
    ResultString_ = line;
    FullResult_.Add(std::move(line));
    if (const std::int32_t error = Sock_->LastErrorCode(); error != 0) {
      end = Sock_->ReadDeadlinePassed() ? RE_Deadline
            : error == WSAENOBUFS       ? RE_LineTooLong
            : error == WSAETIMEDOUT     ? RE_Silent
            : error == WSAECONNRESET    ? RE_Closed
                                        : RE_Failed;
      break;
    }
    if (EndsReply(ResultString_)) break;
    if (FullResult_.Count() >= kMaxReplyLines) {
      Sock_->SignalError(WSAEMSGSIZE);
      end = RE_TooManyLines;
      break;
    }
  }
  // A limit ended the reply, so even a complete first line does not count.
  const bool cut = end == RE_LineTooLong || end == RE_TooManyLines || end == RE_Deadline;
  ResultCode_ = cut ? 0 : ParseReplyCode(FullResult_[0]);
  if (cut) {
    EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  } else {
    ParseEnhancedStatus(FullResult_[0]);
  }
  if (Trace != nullptr) TellReply(end);
  Expect(SK_Other, {200, 299});
  return ResultCode_;
}

void TSMTPSend::TellReply(TReplyEnd end) {
  TSmtpReply reply;
  reply.Stage = expectedStage_;
  reply.Lines = FullResult_.Items();
  // The failed read added an empty line the server never sent; what it did send of that line
  // is still in the receive buffer.
  if (end != RE_Complete && end != RE_TooManyLines) {
    reply.Lines.pop_back();
    reply.Partial = Sock_->ReceiveBuffer().substr(0, kPartialShown);
  }
  reply.Code = ResultCode_;
  reply.Enh1 = EnhCode1_;
  reply.Enh2 = EnhCode2_;
  reply.Enh3 = EnhCode3_;
  reply.End = end;
  if (end != RE_Complete) {
    reply.ErrorCode = Sock_->LastErrorCode();
    reply.ErrorText = Sock_->LastErrorText();
  }
  reply.Accepted = ResultCode_ >= expectedRule_.Low && ResultCode_ <= expectedRule_.High;
  reply.Final = !reply.Accepted || expectedRule_.Final;
  Trace->ReplyRead(reply);
}

void TSMTPSend::ParseEnhancedStatus(const std::string& line) {
  const TEnhancedCode code = ParseEnhancedCode(line);
  EnhCode1_ = code.Class;
  EnhCode2_ = code.Subject;
  EnhCode3_ = code.Detail;
}

std::string TSMTPSend::EnhancedStatusText() const {
  return qvx::EnhancedStatusText(EnhCode1_, EnhCode2_, EnhCode3_);
}

std::string TSMTPSend::FindCapability(const std::string& keyword) const {
  if (keyword.empty()) return std::string();
  const std::string key = UpperAscii(keyword);
  for (const std::string& line : ESMTPcap_) {
    if (UpperAscii(line).compare(0, key.size(), key) == 0) return line;
  }
  return std::string();
}

bool TSMTPSend::StartTls(bool fromFirstByte) {
  if (Trace != nullptr) Trace->TlsStarting(fromFirstByte);
  {
    // A silent peer must not hold the handshake for ever: without a connection time-out of the
    // socket's own, the handshake gets the reply Timeout.
    struct Restore {
      TTCPBlockSocket& sock;
      std::int32_t own;
      ~Restore() { sock.ConnectionTimeout = own; }
    } restore{*Sock_, Sock_->ConnectionTimeout};
    if (restore.own <= 0 && Timeout > 0) Sock_->ConnectionTimeout = Timeout;
    Sock_->StartTlsClient();
  }
  const bool up = Sock_->LastErrorCode() == 0;
  if (Trace != nullptr) {
    if (up) {
      Trace->TlsUp();
    } else {
      Trace->TlsRefused(Sock_->LastErrorText());
    }
  }
  return up;
}

bool TSMTPSend::ConnectServer() {
  Sock_->CloseConnection();
  Sock_->BindTo(IPInterface, "0");
  if (Sock_->LastErrorCode() == 0) Sock_->ConnectTo(TargetHost, TargetPort);
  if (Sock_->LastErrorCode() == 0 && FullSSL) StartTls(true);
  Expect(SK_Greeting, {220, 220});
  return Sock_->LastErrorCode() == 0;
}

bool TSMTPSend::SendEhlo() {
  if (!Ask(SK_Ehlo, "EHLO " + SystemName, "system name", {250, 259})) return false;
  FillCapabilities();
  return true;
}

bool TSMTPSend::SendHelo() {
  return Ask(SK_Helo, "HELO " + SystemName, "system name", {250, 259});
}

bool TSMTPSend::UpgradeToTls() {
  if (FindCapability("STARTTLS").empty()) return false;
  if (!Ask(SK_StartTls, "STARTTLS", "command", {220, 220}) || Sock_->LastErrorCode() != 0)
    return false;
  return StartTls(false);
}

void TSMTPSend::FillCapabilities() {
  ESMTPcap_ = CapabilityLines(FullResult_);
}

bool TSMTPSend::OpenSession() {
  ESMTP_ = true;
  AuthDone_ = false;
  ESMTPcap_.Clear();
  ESMTPSize_ = false;
  MaxSize_ = 0;

  if (!ConnectServer()) return false;
  if (ReadReply() != 220) return false;
  if (!SendEhlo()) {
    ESMTP_ = false;
    if (!SendHelo()) return false;
  }
  if (!ESMTP_) return true;

  if (!FullSSL && AutoTLS && !FindCapability("STARTTLS").empty()) {
    if (!UpgradeToTls()) return false;
    // Its outcome is not checked: the capabilities are those of this reply, whatever it said.
    SendEhlo();
    FillCapabilities();
  }

  if (!UserName.empty() || !Password.empty()) {
    std::string a = FindCapability("AUTH ");
    if (a.empty()) a = FindCapability("AUTH=");
    if (!a.empty()) {
      const std::string upper = UpperAscii(a);
      if (!AuthDone_ && Contains(upper, "CRAM-MD5")) AuthDone_ = AuthenticateCramMd5();
      if (!AuthDone_ && Contains(upper, "PLAIN")) AuthDone_ = AuthenticatePlain();
      if (!AuthDone_ && Contains(upper, "LOGIN")) AuthDone_ = AuthenticateLogin();
    }
  }

  const std::string size = FindCapability("SIZE");
  if (!size.empty()) {
    ESMTPSize_ = true;
    MaxSize_ = size.size() > 5 ? DecimalOrZero(std::string_view(size).substr(5)) : 0;
  }
  return true;
}

namespace {
// The last step of every exchange, and the prompts in between.
constexpr std::int32_t kAuthAccepted = 235;
constexpr std::int32_t kAuthGoOn = 334;
}  // namespace

bool TSMTPSend::AuthenticateCramMd5() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse(SK_Auth, "user name or password");
    return false;
  }
  if (!Ask(SK_Auth, "AUTH CRAM-MD5", "command", {kAuthGoOn, kAuthGoOn, false}, {}, "CRAM-MD5"))
    return false;
  const std::string challenge = Base64Decode(
      ResultString_.size() > 4 ? std::string_view(ResultString_).substr(4) : std::string_view());
  const std::string response = UserName + " " + BytesToHex(HmacMd5(challenge, Password));
  return AskSecret(Base64Encode(response), {kAuthAccepted, kAuthAccepted});
}

bool TSMTPSend::AuthenticatePlain() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse(SK_Auth, "user name or password");
    return false;
  }
  std::string credentials(1, '\0');
  credentials += UserName;
  credentials += '\0';
  credentials += Password;
  // The initial response is the secret: the trace gets the command without it.
  return Ask(SK_Auth, "AUTH PLAIN " + Base64Encode(credentials), "response",
             {kAuthAccepted, kAuthAccepted}, "AUTH PLAIN ****", "PLAIN");
}

bool TSMTPSend::AuthenticateLogin() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse(SK_Auth, "user name or password");
    return false;
  }
  if (!Ask(SK_Auth, "AUTH LOGIN", "command", {kAuthGoOn, kAuthGoOn, false}, {}, "LOGIN"))
    return false;
  if (!AskSecret(Base64Encode(UserName), {kAuthGoOn, kAuthGoOn, false})) return false;
  return AskSecret(Base64Encode(Password), {kAuthAccepted, kAuthAccepted});
}

bool TSMTPSend::DeclareSender(const std::string& address, std::int32_t size) {
  if (HasLineBreakOrNul(address)) {
    Refuse(SK_Mail, "sender address");
    return false;
  }
  std::string command = "MAIL FROM:<" + address + ">";
  if (ESMTPSize_ && size > 0) command += " SIZE=" + std::to_string(size);
  return Ask(SK_Mail, command, "sender address", {200, 299});
}

bool TSMTPSend::AddRecipient(const std::string& address) {
  if (HasLineBreakOrNul(address)) {
    Refuse(SK_Rcpt, "recipient address");
    return false;
  }
  return Ask(SK_Rcpt, "RCPT TO:<" + address + ">", "recipient address", {200, 299});
}

bool TSMTPSend::TransmitData(const TStringList& lines) {
  if (!Ask(SK_Data, "DATA", "command", {354, 354})) return false;
  // Flushed before it would reach 1500 bytes: one send per chunk instead of per line.
  constexpr std::size_t kChunkLimit = 1500;
  std::string chunk;
  chunk.reserve(kChunkLimit + 2);
  std::int64_t chunkLines = 0;
  std::int64_t sentLines = 0;
  std::int64_t sentBytes = 0;
  // After a failed send the rest cannot arrive whole; each further send could only wait out
  // the send time-out again. The reply read still shows what the server said, if anything.
  bool failed = false;
  auto send = [&](const std::string& text) {
    if (failed || text.empty()) return;
    Sock_->SendText(text);
    failed = Sock_->LastErrorCode() != 0;
  };
  auto flush = [&] {
    send(chunk);
    if (!failed) {
      sentLines += chunkLines;
      sentBytes += static_cast<std::int64_t>(chunk.size());
    }
    chunk.clear();
    chunkLines = 0;
  };
  for (const std::string& line : lines) {
    if (failed) break;
    // RFC 5321 section 4.5.2: a leading "." is doubled.
    const bool stuffed = !line.empty() && line.front() == '.';
    if (chunk.size() + line.size() + (stuffed ? 1 : 0) >= kChunkLimit) flush();
    if (stuffed) chunk += '.';
    chunk += line;
    chunk += "\r\n";
    ++chunkLines;
  }
  flush();
  send(".\r\n");
  if (Trace != nullptr) Trace->MessageSent(sentLines, sentBytes, !failed);
  Expect(SK_Message, {200, 299});
  return ReadReply() / 100 == 2;
}

bool TSMTPSend::CloseSession() {
  const bool ok = Ask(SK_Quit, "QUIT", "command", {221, 221});
  Sock_->CloseConnection();
  return ok;
}

bool TSMTPSend::ResetTransaction() {
  return Ask(SK_Rset, "RSET", "command", {200, 299});
}

}  // namespace qvx
