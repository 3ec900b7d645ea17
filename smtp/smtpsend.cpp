#include "smtp/smtpsend.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "codec/md5.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "net/blocksocket.h"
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

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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
TSMTPSend::~TSMTPSend() {
  Sock_.reset();
  WipeSecret(Password);
}

void TSMTPSend::Refuse(const char* what) {
  NotSent(std::string("Command not sent: the ") + what + " contains CR, LF or NUL");
}

void TSMTPSend::NotSent(std::string why) {
  ResultCode_ = 0;
  EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  ResultString_ = std::move(why);
  FullResult_.Clear();
  FullResult_.Add(ResultString_);
}

bool TSMTPSend::SessionOver() {
  if (SessionEnd_.empty()) return false;
  NotSent("Command not sent: the session was ended after " + SessionEnd_);
  return true;
}

void TSMTPSend::EndSession(std::string why) {
  SessionEnd_ = std::move(why);
  // The stream is out of step with the replies: close it rather than talk on.
  Sock_->CloseConnection();
}

std::int32_t TSMTPSend::Command(const std::string& command, const char* what) {
  if (SessionOver()) return 0;
  if (HasLineBreakOrNul(command)) {
    Refuse(what);
    return 0;
  }
  Sock_->SendText(command + "\r\n");
  return ReadReply();
}

std::int32_t TSMTPSend::SecretCommand(std::string_view prefix, std::string& secret) {
  TWipeOnExit wipeSecret(secret);
  if (SessionOver()) return 0;
  // Sized once, so no copy of the secret is left behind in a freed smaller buffer.
  std::string line;
  line.reserve(prefix.size() + secret.size() + 2);
  TWipeOnExit wipeLine(line);
  line.append(prefix).append(secret).append("\r\n");
  Sock_->SendText(line);
  return ReadReply();
}

std::int32_t TSMTPSend::SendCommand(const std::string& command) {
  return Command(command, "command");
}

std::int32_t TSMTPSend::ReadReply() {
  if (SessionOver()) return 0;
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
  // A limit that ended the reply: even a complete first line does not count then.
  std::string cut;
  for (;;) {
    std::string line = Sock_->ReceiveLine(Timeout);
    ResultString_ = line;
    FullResult_.Add(std::move(line));
    if (const std::int32_t error = Sock_->LastErrorCode(); error != 0) {
      if (error == WSAENOBUFS) {
        cut = "a reply line longer than " + std::to_string(kMaxReplyLineLength) + " bytes";
      } else if (Sock_->ReadDeadlinePassed()) {
        cut = "a reply not complete within " + std::to_string(deadline) + " ms";
      }
      break;
    }
    if (ResultString_.find('-') != 3) break;
    if (FullResult_.Count() >= kMaxReplyLines) {
      Sock_->SignalError(WSAEMSGSIZE);
      cut = "a reply of more than " + std::to_string(kMaxReplyLines) + " lines";
      break;
    }
  }
  const std::string& first = FullResult_[0];
  ResultCode_ =
      (cut.empty() && first.size() >= 3) ? IntOrZero(std::string_view(first).substr(0, 3)) : 0;
  if (!cut.empty()) {
    EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
    EndSession(std::move(cut));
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
  SessionEnd_.clear();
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
    // A reply that broke a limit ended the session: no HELO on a stream out of step.
    if (!SessionEnd_.empty()) return false;
    ESMTP_ = false;
    if (!SendHelo()) return false;
  }
  const bool credentials = !UserName.empty() || !Password.empty();
  // STARTTLS was asked for and cannot be had (not offered, or HELO only): the credentials
  // would go out in clear, so the session stops before them.
  auto plainWithCredentials = [&] {
    if (!credentials) return false;
    NotSent(
        "Not logged in: STARTTLS was asked for but the server did not offer it, so the "
        "credentials were not sent");
    return true;
  };
  const bool wantsStartTls = AutoTLS && !FullSSL;
  if (!ESMTP_) return !(wantsStartTls && plainWithCredentials());

  FillCapabilities();
  if (wantsStartTls) {
    if (FindCapability("STARTTLS").empty()) {
      if (plainWithCredentials()) return false;
    } else {
      if (!UpgradeToTls()) return false;
      SendEhlo();
      if (!SessionEnd_.empty()) return false;
      FillCapabilities();
    }
  }

  if (credentials) {
    std::string a = FindCapability("AUTH ");
    if (a.empty()) a = FindCapability("AUTH=");
    if (!a.empty()) {
      const std::string upper = UpperAscii(a);
      if (!AuthDone_ && Contains(upper, "CRAM-MD5")) AuthDone_ = AuthenticateCramMd5();
      if (!AuthDone_ && Contains(upper, "PLAIN")) AuthDone_ = AuthenticatePlain();
      if (!AuthDone_ && Contains(upper, "LOGIN")) AuthDone_ = AuthenticateLogin();
    }
    if (!SessionEnd_.empty()) return false;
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
  std::string response = UserName + " " + BytesToHex(HmacMd5(challenge, Password));
  TWipeOnExit wipeResponse(response);
  std::string encoded = Base64Encode(response);
  return SecretCommand("", encoded) == 235;
}

bool TSMTPSend::AuthenticatePlain() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse("user name or password");
    return false;
  }
  std::string credentials;
  credentials.reserve(UserName.size() + Password.size() + 2);
  TWipeOnExit wipeCredentials(credentials);
  credentials += '\0';
  credentials += UserName;
  credentials += '\0';
  credentials += Password;
  std::string encoded = Base64Encode(credentials);
  return SecretCommand("AUTH PLAIN ", encoded) == 235;
}

bool TSMTPSend::AuthenticateLogin() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse("user name or password");
    return false;
  }
  if (Command("AUTH LOGIN", "command") != 334) return false;
  std::string user = Base64Encode(UserName);
  if (SecretCommand("", user) != 334) return false;
  std::string password = Base64Encode(Password);
  return SecretCommand("", password) == 235;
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
