#include "smtp/smtpsend.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "codec/md5.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "net/tcpsocket.h"
#include "net/errors.h"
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

// Decimal with an optional sign and nothing else; false for anything else or on overflow.
bool ReadInt(std::string_view text, std::int32_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

std::int32_t IntOrZero(std::string_view text) {
  std::int32_t value = 0;
  return ReadInt(text, value) ? value : 0;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

TSMTPSend::TSMTPSend() : Sock_(std::make_unique<TTCPBlockSocket>()) {
  Sock_->Owner = this;
  Sock_->ConvertLineEnd = true;
  Sock_->MaxLineLength = kMaxReplyLineLength;
  Timeout = 60000;
  TargetPort = "25";
  SystemName = Sock_->LocalHostName();
}

// The socket goes first (its closing status event may still read the last reply), then
// ESMTPcap_ and FullResult_ in reverse declaration order.
TSMTPSend::~TSMTPSend() { Sock_.reset(); }

void TSMTPSend::Refuse(const char* what) {
  ResultCode_ = 0;
  EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  ResultString_ = std::string("Command not sent: the ") + what + " contains CR, LF or NUL";
  FullResult_.Clear();
  FullResult_.Add(ResultString_);
}

std::int32_t TSMTPSend::Command(const std::string& command, const char* what) {
  if (HasLineBreakOrNul(command)) {
    Refuse(what);
    return 0;
  }
  Sock_->SendText(command + "\r\n");
  return ReadReply();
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
  bool cut = false;  // a limit ended the reply, so even a complete first line does not count
  for (;;) {
    std::string line = Sock_->ReceiveLine(Timeout);
    ResultString_ = line;
    FullResult_.Add(std::move(line));
    if (const std::int32_t error = Sock_->LastErrorCode(); error != 0) {
      cut = error == WSAENOBUFS || Sock_->ReadDeadlinePassed();
      break;
    }
    if (ResultString_.find('-') != 3) break;
    if (FullResult_.Count() >= kMaxReplyLines) {
      Sock_->SignalError(WSAEMSGSIZE);
      cut = true;
      break;
    }
  }
  const std::string& first = FullResult_[0];
  ResultCode_ = (!cut && first.size() >= 3) ? IntOrZero(std::string_view(first).substr(0, 3)) : 0;
  if (cut) {
    EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  } else {
    ParseEnhancedStatus(first);
  }
  return ResultCode_;
}

void TSMTPSend::ParseEnhancedStatus(const std::string& line) {
  EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  std::string t = line.size() > 4 ? line.substr(4) : std::string();
  std::string s = TrimBlanks(TextBefore(t, "."));
  t = TrimBlanks(TextAfter(t, "."));
  std::int32_t c1 = 0;
  if (s.size() != 1 || !ReadInt(s, c1) || c1 == 0) return;
  s = TrimBlanks(TextBefore(t, "."));
  t = TrimBlanks(TextAfter(t, "."));
  if (s.empty() || s.size() > 3) return;
  const std::int32_t c2 = IntOrZero(s);
  s = TrimBlanks(TextBefore(t, " "));
  if (s.empty() || s.size() > 3) return;
  const std::int32_t c3 = IntOrZero(s);
  EnhCode1_ = c1;
  EnhCode2_ = c2;
  EnhCode3_ = c3;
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

void TSMTPSend::StartTls() {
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

bool TSMTPSend::ConnectServer() {
  Sock_->CloseConnection();
  Sock_->BindTo(IPInterface, "0");
  if (Sock_->LastErrorCode() == 0) Sock_->ConnectTo(TargetHost, TargetPort);
  if (Sock_->LastErrorCode() == 0 && FullSSL) StartTls();
  return Sock_->LastErrorCode() == 0;
}

bool TSMTPSend::SendEhlo() {
  const std::int32_t code = Command("EHLO " + SystemName, "system name");
  return code >= 250 && code <= 259;
}

bool TSMTPSend::SendHelo() {
  const std::int32_t code = Command("HELO " + SystemName, "system name");
  return code >= 250 && code <= 259;
}

bool TSMTPSend::UpgradeToTls() {
  if (FindCapability("STARTTLS").empty()) return false;
  if (Command("STARTTLS", "command") != 220 || Sock_->LastErrorCode() != 0) return false;
  StartTls();
  return Sock_->LastErrorCode() == 0;
}

void TSMTPSend::FillCapabilities() {
  ESMTPcap_.Clear();
  for (std::size_t i = 1; i < FullResult_.Count(); ++i) {
    const std::string& line = FullResult_[i];
    ESMTPcap_.Add(line.size() > 4 ? line.substr(4) : std::string());
  }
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

  FillCapabilities();
  if (!FullSSL && AutoTLS && !FindCapability("STARTTLS").empty()) {
    if (!UpgradeToTls()) return false;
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
    MaxSize_ = size.size() > 5 ? IntOrZero(std::string_view(size).substr(5)) : 0;
  }
  return true;
}

bool TSMTPSend::AuthenticateCramMd5() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse("user name or password");
    return false;
  }
  if (Command("AUTH CRAM-MD5", "command") != 334) return false;
  const std::string challenge =
      Base64Decode(ResultString_.size() > 4 ? std::string_view(ResultString_).substr(4) : std::string_view());
  const std::string response = UserName + " " + BytesToHex(HmacMd5(challenge, Password));
  return Command(Base64Encode(response), "response") == 235;
}

bool TSMTPSend::AuthenticatePlain() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse("user name or password");
    return false;
  }
  std::string credentials(1, '\0');
  credentials += UserName;
  credentials += '\0';
  credentials += Password;
  return Command("AUTH PLAIN " + Base64Encode(credentials), "response") == 235;
}

bool TSMTPSend::AuthenticateLogin() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse("user name or password");
    return false;
  }
  if (Command("AUTH LOGIN", "command") != 334) return false;
  if (Command(Base64Encode(UserName), "response") != 334) return false;
  return Command(Base64Encode(Password), "response") == 235;
}

bool TSMTPSend::DeclareSender(const std::string& address, std::int32_t size) {
  if (HasLineBreakOrNul(address)) {
    Refuse("sender address");
    return false;
  }
  std::string command = "MAIL FROM:<" + address + ">";
  if (ESMTPSize_ && size > 0) command += " SIZE=" + std::to_string(size);
  return Command(command, "sender address") / 100 == 2;
}

bool TSMTPSend::AddRecipient(const std::string& address) {
  if (HasLineBreakOrNul(address)) {
    Refuse("recipient address");
    return false;
  }
  return Command("RCPT TO:<" + address + ">", "recipient address") / 100 == 2;
}

bool TSMTPSend::TransmitData(const TStringList& lines) {
  if (Command("DATA", "command") != 354) return false;
  // Flushed before it would reach 1500 bytes: one send per chunk instead of per line.
  constexpr std::size_t kChunkLimit = 1500;
  std::string chunk;
  chunk.reserve(kChunkLimit + 2);
  // After a failed send the rest cannot arrive whole; each further send could only wait out
  // the send time-out again. The reply read still shows what the server said, if anything.
  bool failed = false;
  auto send = [&](const std::string& text) {
    if (failed || text.empty()) return;
    Sock_->SendText(text);
    failed = Sock_->LastErrorCode() != 0;
  };
  for (const std::string& line : lines) {
    if (failed) break;
    // RFC 5321 section 4.5.2: a leading "." is doubled.
    const bool stuffed = !line.empty() && line.front() == '.';
    if (chunk.size() + line.size() + (stuffed ? 1 : 0) >= kChunkLimit) {
      send(chunk);
      chunk.clear();
    }
    if (stuffed) chunk += '.';
    chunk += line;
    chunk += "\r\n";
  }
  send(chunk);
  send(".\r\n");
  return ReadReply() / 100 == 2;
}

bool TSMTPSend::CloseSession() {
  const bool ok = Command("QUIT", "command") == 221;
  Sock_->CloseConnection();
  return ok;
}

}  // namespace qvx
