#include "smtp/smtpsend.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "codec/md5.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "net/errors.h"
#include "net/tcpsocket.h"
#include "smtp/data_writer.h"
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
  WipeSecret(Password);
  WipeSecret(OAuthToken);
}

void TSMTPSend::Refuse(TStageKind stage, const char* what) {
  NotSent(stage, std::string("Command not sent: the ") + what + " contains CR, LF or NUL");
}

void TSMTPSend::NotSent(TStageKind stage, std::string why) {
  ResultCode_ = 0;
  EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  ResultString_ = std::move(why);
  FullResult_.Clear();
  FullResult_.Add(ResultString_);
  if (Trace != nullptr) Trace->CommandNotSent(stage, ResultString_);
}

bool TSMTPSend::SessionOver(TStageKind stage) {
  if (SessionEnd_.empty()) return false;
  NotSent(stage, "Command not sent: the session was ended after " + SessionEnd_);
  return true;
}

void TSMTPSend::EndSession(std::string why) {
  SessionEnd_ = std::move(why);
  // The stream is out of step with the replies: close it rather than talk on.
  Sock_->CloseConnection();
}

void TSMTPSend::Expect(TStageKind stage, TReplyRule rule) {
  expectedStage_ = stage;
  expectedRule_ = rule;
}

bool TSMTPSend::Ask(TStageKind stage, const std::string& command, const char* what, TReplyRule rule,
                    const std::string& shown, const std::string& mechanism) {
  if (SessionOver(stage)) return false;
  if (HasLineBreakOrNul(command)) {
    Refuse(stage, what);
    return false;
  }
  // Once the run's limit has passed nothing goes out; the reply's read then fails at once.
  if (!Sock_->RunLimitPassed()) {
    Sock_->SendText(command + "\r\n");
    if (Trace != nullptr) Trace->CommandSent({stage, shown.empty() ? command : shown, mechanism});
  }
  Expect(stage, rule);
  const std::int32_t code = ReadReply();
  return code >= rule.Low && code <= rule.High;
}

bool TSMTPSend::AskSecret(std::string_view prefix, std::string& secret, TReplyRule rule,
                          const std::string& shown, const std::string& mechanism) {
  TWipeOnExit wipeSecret(secret);
  if (SessionOver(SK_Auth)) return false;
  // Sized once, so no copy of the secret is left behind in a freed smaller buffer.
  std::string line;
  line.reserve(prefix.size() + secret.size() + 2);
  TWipeOnExit wipeLine(line);
  line.append(prefix).append(secret).append("\r\n");
  const bool sending = !Sock_->RunLimitPassed();  // as in Ask
  if (sending) Sock_->SendText(line);
  if (Trace != nullptr && sending) {
    if (shown.empty()) {
      Trace->SecretSent(SK_Auth, line.size());
    } else {
      Trace->CommandSent({SK_Auth, shown, mechanism});
    }
  }
  Expect(SK_Auth, rule);
  const std::int32_t code = ReadReply();
  return code >= rule.Low && code <= rule.High;
}

std::int32_t TSMTPSend::ReadReply() {
  if (SessionOver(expectedStage_)) {
    lastReplyEnd_ = RE_Failed;
    return 0;
  }
  FullResult_.Clear();
  const std::int64_t deadline =
      Timeout > 0 ? std::min<std::int64_t>(Timeout * kReplyDeadlineTimeouts,
                                           std::numeric_limits<std::int32_t>::max())
                  : -1;
  // Lifted however the read ends, a hook's exception included.
  const TReadDeadlineScope bound(*Sock_, TDeadline(static_cast<std::int32_t>(deadline)));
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
  lastReplyEnd_ = end;
  // A reply that did not arrive whole: even a complete first line does not count then, and the
  // stream is out of step with the commands (its rest may still come, and would be read as the
  // next command's reply).
  std::string limit;
  std::string why;
  if (end != RE_Complete && Sock_->RunLimitReached()) {
    limit = "the time limit of the whole run, " + std::to_string(Sock_->RunLimit().Limit()) + " ms";
  } else if (end == RE_LineTooLong) {
    limit = "a reply line longer than " + std::to_string(kMaxReplyLineLength) + " bytes";
  } else if (end == RE_Deadline) {
    limit = "a reply not complete within " + std::to_string(deadline) + " ms";
  } else if (end == RE_TooManyLines) {
    limit = "a reply of more than " + std::to_string(kMaxReplyLines) + " lines";
  } else if (end == RE_Silent) {
    why = "a reply that did not come within " + std::to_string(Timeout) + " ms";
  } else if (end == RE_Closed) {
    why = "a reply cut off by the server's close";
  } else if (end == RE_Failed) {
    why = "a reply that could not be read (" + Sock_->LastErrorText() + ")";
  }
  if (!limit.empty()) why = limit;
  ResultCode_ = why.empty() ? ParseReplyCode(FullResult_[0]) : 0;
  if (!why.empty()) {
    EnhCode1_ = EnhCode2_ = EnhCode3_ = 0;
  } else {
    ParseEnhancedStatus(FullResult_[0]);
  }
  // Told before the connection closes, so that what the socket still holds goes with it.
  if (Trace != nullptr) TellReply(end, limit);
  if (!why.empty()) EndSession(std::move(why));
  Expect(SK_Other, {200, 299});
  return ResultCode_;
}

void TSMTPSend::TellReply(TReplyEnd end, const std::string& limit) {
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
  reply.Limit = limit;
  // A login's replies may carry or echo what was sent: a trace shows them by code and length.
  reply.Secret = expectedStage_ == SK_Auth;
  if (end != RE_Complete) {
    reply.ErrorCode = Sock_->LastErrorCode();
    reply.ErrorText = Sock_->LastErrorText();
  }
  const bool answer = ResultCode_ >= expectedRule_.Low && ResultCode_ <= expectedRule_.High;
  const bool prompt = expectedRule_.Prompt != 0 && ResultCode_ == expectedRule_.Prompt;
  reply.Accepted = answer || prompt;
  reply.Final = prompt ? false : !answer || expectedRule_.Final;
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
  SessionEnd_.clear();
  Sock_->CloseConnection();
  Sock_->BindTo(IPInterface, "0");
  if (Sock_->LastErrorCode() == 0) Sock_->ConnectTo(TargetHost, TargetPort);
  // A command written after a reply or a handshake goes at once: it never waits for the
  // acknowledgement of what went before (the message's sends are corked instead).
  if (Sock_->LastErrorCode() == 0) Sock_->SetNoDelay(true);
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

bool TSMTPSend::SmtpUtf8Offered() const {
  constexpr std::string_view kKeyword = "SMTPUTF8";
  return std::any_of(ESMTPcap_.begin(), ESMTPcap_.end(), [&](const std::string& line) {
    const std::string upper = UpperAscii(line);
    return upper == kKeyword || upper.starts_with(std::string(kKeyword) + " ");
  });
}

namespace {
// The last step of every exchange, and the prompts in between.
constexpr std::int32_t kAuthAccepted = 235;
constexpr std::int32_t kAuthGoOn = 334;

// The password mechanisms are found anywhere in the AUTH line, as this client always did; the
// token ones as whole words ("XOAUTH2" must not match "XOAUTH").
constexpr TAuthMechanism kMechanisms[] = {
    {"OAUTHBEARER", true, true, false, &TSMTPSend::AuthenticateOAuthBearer},
    {"XOAUTH2", true, true, false, &TSMTPSend::AuthenticateXOAuth2},
    {"CRAM-MD5", false, false, true, &TSMTPSend::AuthenticateCramMd5},
    {"PLAIN", false, false, false, &TSMTPSend::AuthenticatePlain},
    {"LOGIN", false, false, false, &TSMTPSend::AuthenticateLogin},
};

// Refusals of a mechanism rather than of the credentials (RFC 4954): the reply code with the
// enhanced code that goes with it; either one alone matches too.
struct TMechanismRefusal {
  std::int32_t Code;
  std::int32_t Subject;
  std::int32_t Detail;
};
constexpr TMechanismRefusal kMechanismRefusals[] = {
    {504, 5, 4},   // mechanism not supported
    {534, 7, 9},   // mechanism too weak
    {538, 7, 11},  // encryption required for this mechanism
};
constexpr std::int32_t kCredentialsInvalid = 535;

bool OffersMechanism(const std::string& upperLine, const TAuthMechanism& mechanism) {
  const std::string_view word(mechanism.Name);
  if (!mechanism.WholeWord) return Contains(upperLine, word);
  std::size_t pos = 0;
  while ((pos = upperLine.find(word, pos)) != std::string::npos) {
    const bool startOk = pos == 0 || upperLine[pos - 1] == ' ' || upperLine[pos - 1] == '=';
    const std::size_t end = pos + word.size();
    const bool endOk = end == upperLine.size() || upperLine[end] == ' ';
    if (startOk && endOk) return true;
    pos = end;
  }
  return false;
}
}  // namespace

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
  const bool credentials = !UserName.empty() || !Password.empty() || !OAuthToken.empty();
  const bool wantsStartTls = AutoTLS && !FullSSL;
  // HELO offers neither STARTTLS nor AUTH: no login is ever tried after it, so the session goes
  // on in plain text as it does without credentials.
  if (!ESMTP_) {
    if (wantsStartTls && Trace != nullptr)
      Trace->CommandNotSent(SK_StartTls,
                            "STARTTLS was asked for but the server answered only HELO: the "
                            "session goes on without TLS and without a login");
    return true;
  }
  // STARTTLS was asked for and not offered after EHLO: the credentials would go out in clear,
  // so the session stops before them; without any it goes on in plain text.
  auto noStartTls = [&] {
    if (!credentials) {
      if (Trace != nullptr)
        Trace->CommandNotSent(SK_StartTls,
                              "STARTTLS was asked for but the server did not offer it: the session "
                              "goes on without TLS");
      return false;
    }
    NotSent(SK_StartTls,
            "Not logged in: STARTTLS was asked for but the server did not offer it, so the "
            "credentials were not sent");
    return true;
  };

  if (wantsStartTls) {
    if (FindCapability("STARTTLS").empty()) {
      if (noStartTls()) return false;
    } else {
      if (!UpgradeToTls()) return false;
      // Its outcome is not checked: the capabilities are those of this reply, whatever it said.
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
      const bool token = !OAuthToken.empty();
      bool calledInvalid = false;
      const TCustomSSL* tls = Sock_->TlsLayer();
      for (const TAuthMechanism& m : AuthMechanisms()) {
        if (m.TakesToken != token || !OffersMechanism(upper, m)) continue;
        // The first login to be tried: nothing of the credentials leaves in clear unless allowed.
        if (!PlainAuth && (tls == nullptr || !tls->TlsActive())) {
          NotSent(SK_Auth, std::string(kNoLoginWithoutTlsText));
          return false;
        }
        AuthDone_ = (this->*m.Run)();
        // A token goes to one mechanism only: the preferred one the server offers.
        if (AuthDone_ || token || !SessionEnd_.empty()) break;
        if (!LoginGoesOn(m, ResultCode_, EnhCode1_, EnhCode2_, EnhCode3_, calledInvalid)) break;
        calledInvalid = CredentialsCalledInvalid(ResultCode_, EnhCode2_, EnhCode3_);
      }
    }
    if (!SessionEnd_.empty()) return false;
  }

  const std::string size = FindCapability("SIZE");
  if (!size.empty()) {
    ESMTPSize_ = true;
    MaxSize_ = size.size() > 5 ? DecimalOrZero(std::string_view(size).substr(5)) : 0;
  }
  return true;
}

std::span<const TAuthMechanism> AuthMechanisms() {
  return kMechanisms;
}

bool CredentialsCalledInvalid(std::int32_t code, std::int32_t enh2, std::int32_t enh3) {
  return code == kCredentialsInvalid || (enh2 == 7 && enh3 == 8);
}

bool LoginGoesOn(const TAuthMechanism& mechanism, std::int32_t code, std::int32_t enh1,
                 std::int32_t enh2, std::int32_t enh3, bool calledInvalid) {
  if (calledInvalid || code / 100 != 5) return false;
  if (CredentialsCalledInvalid(code, enh2, enh3)) return mechanism.ChallengeResponse;
  for (const TMechanismRefusal& r : kMechanismRefusals)
    if (code == r.Code || (enh2 == r.Subject && enh3 == r.Detail)) return true;
  return enh1 == 0;
}

namespace {
constexpr std::string_view kUtf8RefusalStart = "Command not sent: ";
constexpr std::string_view kUtf8RefusalEnd = " needs SMTPUTF8, which the server does not offer";
}  // namespace

std::string SmtpUtf8Refusal(const std::string& address) {
  return std::string(kUtf8RefusalStart) + address + std::string(kUtf8RefusalEnd);
}

std::string SmtpUtf8RefusedAddress(const std::string& why) {
  if (!why.starts_with(kUtf8RefusalStart) || !why.ends_with(kUtf8RefusalEnd) ||
      why.size() < kUtf8RefusalStart.size() + kUtf8RefusalEnd.size())
    return {};
  return why.substr(kUtf8RefusalStart.size(),
                    why.size() - kUtf8RefusalStart.size() - kUtf8RefusalEnd.size());
}

std::string AuthMechanismNames(bool token) {
  std::string names;
  for (const TAuthMechanism& m : kMechanisms)
    if (m.TakesToken == token) names += (names.empty() ? "" : ", ") + std::string(m.Name);
  return names;
}

bool TSMTPSend::AuthenticateWithToken(const char* mechanism, const std::string& response,
                                      const std::string& dummy) {
  OAuthError_ = TOAuthError{};
  std::string encoded = Base64Encode(response);
  const std::string prefix = std::string("AUTH ") + mechanism + " ";
  // The error challenge is a prompt: the exchange answers it, then reads the final refusal.
  if (AskSecret(prefix, encoded, {kAuthAccepted, kAuthAccepted, true, kAuthGoOn}, prefix + "****",
                mechanism))
    return true;
  if (ResultCode_ != kAuthGoOn) return false;
  const std::string challenge = Base64Decode(
      ResultString_.size() > 4 ? std::string_view(ResultString_).substr(4) : std::string_view());
  OAuthError_ = ParseOAuthError(challenge);
  if (Trace != nullptr && OAuthError_.Valid)
    Trace->LoginErrorRead(mechanism, OAuthError_.Status, OAuthError_.Scope, OAuthError_.Schemes);
  std::string answer = dummy;
  // Whatever the server says now ends the exchange; only 235 would be an acceptance.
  return AskSecret("", answer, {kAuthAccepted, kAuthAccepted});
}

bool TSMTPSend::CredentialsUsable() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password)) {
    Refuse(SK_Auth, "user name or password");
    return false;
  }
  return true;
}

bool TSMTPSend::TokenUsable() {
  if (HasLineBreakOrNul(UserName)) {
    Refuse(SK_Auth, "user name");
    return false;
  }
  if (!TokenFitsExchange(OAuthToken)) {
    NotSent(SK_Auth,
            "Command not sent: the token holds a space or a character other than printable "
            "ASCII, or is longer than 16 KiB");
    return false;
  }
  return true;
}

bool TSMTPSend::AuthenticateOAuthBearer() {
  if (!TokenUsable()) return false;
  std::string response = OAuthBearerResponse(UserName, TargetHost, TargetPort, OAuthToken);
  TWipeOnExit wipeResponse(response);
  // RFC 7628 section 3.2.3: the dummy response is a single ^A.
  return AuthenticateWithToken("OAUTHBEARER", response, Base64Encode("\x01"));
}

bool TSMTPSend::AuthenticateXOAuth2() {
  if (!TokenUsable()) return false;
  std::string response = XOAuth2Response(UserName, OAuthToken);
  TWipeOnExit wipeResponse(response);
  return AuthenticateWithToken("XOAUTH2", response, "");
}

bool TSMTPSend::AuthenticateCramMd5() {
  if (!CredentialsUsable()) return false;
  if (!Ask(SK_Auth, "AUTH CRAM-MD5", "command", {kAuthGoOn, kAuthGoOn, false}, {}, "CRAM-MD5"))
    return false;
  const std::string challenge = Base64Decode(
      ResultString_.size() > 4 ? std::string_view(ResultString_).substr(4) : std::string_view());
  std::string response = UserName + " " + BytesToHex(HmacMd5(challenge, Password));
  TWipeOnExit wipeResponse(response);
  std::string encoded = Base64Encode(response);
  return AskSecret("", encoded, {kAuthAccepted, kAuthAccepted});
}

bool TSMTPSend::AuthenticatePlain() {
  if (!CredentialsUsable()) return false;
  std::string credentials = PlainResponse(UserName, Password);
  TWipeOnExit wipeCredentials(credentials);
  std::string encoded = Base64Encode(credentials);
  // The initial response is the secret: the trace gets the command without it.
  return AskSecret("AUTH PLAIN ", encoded, {kAuthAccepted, kAuthAccepted}, "AUTH PLAIN ****",
                   "PLAIN");
}

bool TSMTPSend::AuthenticateLogin() {
  if (!CredentialsUsable()) return false;
  if (!Ask(SK_Auth, "AUTH LOGIN", "command", {kAuthGoOn, kAuthGoOn, false}, {}, "LOGIN"))
    return false;
  std::string user = Base64Encode(UserName);
  if (!AskSecret("", user, {kAuthGoOn, kAuthGoOn, false})) return false;
  std::string password = Base64Encode(Password);
  return AskSecret("", password, {kAuthAccepted, kAuthAccepted});
}

bool TSMTPSend::DeclareSender(const std::string& address, std::int32_t size) {
  if (HasLineBreakOrNul(address)) {
    Refuse(SK_Mail, "sender address");
    return false;
  }
  if (!TakesSize(size)) {
    NotSent(SK_Mail, std::string(kOverSizeText) + ": " + std::to_string(size) +
                         " bytes, and the server takes at most " + std::to_string(MaxSize_));
    return false;
  }
  // Without SMTPUTF8 the server would refuse the address, or take it and pass it on mangled.
  if (!Utf8Address.empty() && !SmtpUtf8Offered()) {
    NotSent(SK_Mail, SmtpUtf8Refusal(Utf8Address));
    return false;
  }
  return Ask(SK_Mail, MailCommand(address, size), "sender address", {200, 299});
}

std::string TSMTPSend::MailCommand(const std::string& address, std::int32_t size) const {
  return "MAIL FROM:<" + address + ">" + EnvelopeParameters(SK_Mail, size, address);
}

std::string TSMTPSend::EnvelopeParameters(TStageKind stage, std::int32_t size,
                                          const std::string& address) const {
  std::string parameters;
  if (stage == SK_Mail && ESMTPSize_ && size > 0) parameters += " SIZE=" + std::to_string(size);
  if (stage == SK_Mail && !Utf8Address.empty()) parameters += " SMTPUTF8";
  if (DsnEnvelopeId.empty() || !DsnOffered()) return parameters;
  // Headers only: the report need not carry the whole test mail back.
  if (stage == SK_Mail) return parameters + " RET=HDRS ENVID=" + DsnEnvelopeId;
  return parameters + " NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;" + XtextEncoded(address);
}

bool TSMTPSend::DsnOffered() const {
  for (const std::string& line : ESMTPcap_)
    if (CapabilityLineOffers(line, "DSN")) return true;
  return false;
}

bool TSMTPSend::SenderRefusedUnsent(std::int32_t size) const {
  return !TakesSize(size) || (!Utf8Address.empty() && !SmtpUtf8Offered());
}

bool TSMTPSend::TakesSize(std::int32_t size) const {
  return !ESMTPSize_ || MaxSize_ <= 0 || size <= MaxSize_;
}

bool TSMTPSend::AddRecipient(const std::string& address) {
  if (HasLineBreakOrNul(address)) {
    Refuse(SK_Rcpt, "recipient address");
    return false;
  }
  return Ask(SK_Rcpt, RcptCommand(address), "recipient address", {200, 299});
}

std::string TSMTPSend::RcptCommand(const std::string& address) const {
  return "RCPT TO:<" + address + ">" + EnvelopeParameters(SK_Rcpt, 0, address);
}

bool TSMTPSend::TransmitData(const TStringList& lines) {
  if (!Ask(SK_Data, "DATA", "command", {354, 354})) return false;
  const TDataWritten written = WriteMessage(lines, {});
  if (Trace != nullptr) Trace->MessageSent(written.Lines, written.Bytes, written.Ended);
  if (EndedUnmade(written, lines)) return false;
  Expect(SK_Message, {200, 299});
  return ReadReply() / 100 == 2;
}

bool TSMTPSend::EndedUnmade(const TDataWritten& written, const TStringList& lines) {
  if (!written.Unmade) return false;
  const std::string why = std::string(kUnmadeMessageText) + ": " + lines.ReadFailure() +
                          "; it went without its final \".\"";
  EndSession(why);
  NotSent(SK_Message, why);
  return true;
}

TDataWritten TSMTPSend::WriteMessage(const TStringList& lines, std::string_view after) {
  std::int64_t totalBytes = 0;
  if (Trace != nullptr)
    totalBytes = static_cast<std::int64_t>(lines.TextSize() + lines.LinesStartingWith('.'));
  std::int64_t sentBytes = 0;
  // Corked meanwhile, so only full segments leave until the end, and the end (the final dot
  // goes with the last send) is not held back waiting for the peer's acknowledgement of the
  // previous segment.
  Sock_->SetCorked(true);
  const TDataWritten written = WriteData(
      ListSource(lines),
      [&](const TDataSend& send) {
        Sock_->SendBytes(send.Bytes.data(), static_cast<std::int32_t>(send.Bytes.size()));
        // After a failed send the rest cannot arrive whole; each further send could only wait
        // out the send time-out again. The reply read still shows what the server said, if
        // anything.
        if (Sock_->LastErrorCode() != 0) return false;
        sentBytes += send.MessageBytes;
        if (Trace != nullptr) Trace->MessageProgress(sentBytes, totalBytes);
        return true;
      },
      kDataSendBytes, after);
  Sock_->SetCorked(false);
  return written;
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
