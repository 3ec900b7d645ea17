// The login of TIMAPSend: the LOGIN command and the AUTHENTICATE exchanges.
#include "codec/sasl.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "imap/imapsend.h"

namespace qvx {

namespace {

constexpr TImapLoginRow kLoginRows[] = {
    {"OAUTHBEARER", "AUTH=OAUTHBEARER", true, &TIMAPSend::AuthenticateOAuthBearer},
    {"XOAUTH2", "AUTH=XOAUTH2", true, &TIMAPSend::AuthenticateXOAuth2},
    {"PLAIN", "AUTH=PLAIN", false, &TIMAPSend::AuthenticatePlain},
    {"LOGIN", "", false, &TIMAPSend::LoginPlainText},
};

}  // namespace

std::span<const TImapLoginRow> LoginMechanisms() {
  return kLoginRows;
}

bool TIMAPSend::Login() {
  // Run makes the same check, but here it comes first so that an ended session is reported as such
  // and not as a missing login method: EndSession leaves the old capabilities in place.
  if (SessionOver(IM_Login)) return false;
  const bool token = !OAuthToken.empty();
  for (const TImapLoginRow& row : kLoginRows) {
    // Only rows of the credential's own kind are considered. With a token set and a server
    // announcing AUTH=PLAIN and AUTH=XOAUTH2, the first row is not offered, the second runs, and
    // PLAIN is not reached even when Password is set too.
    if (row.TakesToken != token) continue;
    const bool offered =
        *row.Capability != '\0' ? HasCapability(row.Capability) : !HasCapability("LOGINDISABLED");
    if (!offered) continue;
    return (this->*row.Run)();
  }
  NotSent(IM_Login, token ? "Not logged in: the server offers neither OAUTHBEARER nor XOAUTH2"
                          : "Not logged in: the server takes no password login on this "
                            "connection (LOGINDISABLED and no AUTH=PLAIN)");
  return false;
}

bool TIMAPSend::LoggedInNow(bool accepted) {
  if (!accepted) return false;
  loggedIn_ = true;
  // The capabilities before the login may not be those after it (UIDPLUS, IDLE, SPECIAL-USE
  // often come only now).
  if (lastTagged_.Code != "CAPABILITY") RequestCapabilities();
  // The result of RequestCapabilities is left aside: a NO or BAD to CAPABILITY leaves the login
  // standing, and the error text it set is cleared below. Only a session that ended during that
  // exchange makes this false, and EndSession has by then reset loggedIn_.
  if (!sessionEnd_.empty()) return false;
  errorText_.clear();
  return true;
}

bool TIMAPSend::LoginPlainText() {
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password))
    return RefuseValue(IM_Login, "user name or password");
  const bool plus = HasCapability("LITERAL+");
  TImapCommandLine line(NextTag(), "LOGIN");
  line.AddString(UserName, plus, true);
  line.AddString(Password, plus, true);
  return LoggedInNow(Run(IM_Login, line));
}

bool TIMAPSend::Authenticate(const char* mechanism, std::string& message, bool tokenMechanism,
                             const std::string& dummy) {
  TWipeOnExit wipeMessage(message);
  std::string encoded = Base64Encode(message);
  TWipeOnExit wipeEncoded(encoded);
  loginErrorJson_.clear();
  const bool initial = HasCapability("SASL-IR");
  TImapCommandLine line(NextTag(), std::string("AUTHENTICATE ") + mechanism);
  if (initial) line.AddSecret(encoded);
  // This decides how the first continuation request is read. With SASL-IR the response is already
  // in the command, so a first request is taken as a token's error challenge, or cancelled for
  // PLAIN; without it the first request draws the response and only a second one gets that far.
  bool responseSent = initial;
  bool answered = false;
  THooks hooks;
  hooks.Mechanism = mechanism;
  hooks.Continue = [&](const TImapResponse& challenge) {
    // S: +      the empty challenge: the response goes now
    if (!responseSent) {
      responseSent = true;
      if (Trace != nullptr) Trace->SecretSent(IM_Login, encoded.size() + 2);
      return SendLine(IM_Login, encoded, true);
    }
    // S: + <b64 JSON>   a token's error challenge, answered with the dummy response
    if (tokenMechanism && !answered) {
      answered = true;
      loginErrorJson_ = Base64Decode(challenge.Text);
      if (Trace != nullptr) {
        Trace->LoginErrorRead(mechanism, loginErrorJson_);
        // The size counts the CR LF that SendLine adds: the empty XOAUTH2 answer is told as 2
        // bytes, the four characters of OAUTHBEARER's "AQ==" as 6.
        Trace->SecretSent(IM_Login, dummy.size() + 2);
      }
      return SendLine(IM_Login, dummy, false);
    }
    // Anything more is an exchange this client cannot go on with: cancelled (RFC 3501 section
    // 6.2.2), and the server answers the command with BAD.
    if (Trace != nullptr) Trace->CommandSent({IM_Login, "", "*", mechanism, {}, 0});
    return SendLine(IM_Login, "*", false);
  };
  // The hook refers to locals of this function, which outlive the call to Run.
  return LoggedInNow(Run(IM_Login, line, hooks));
}

bool TIMAPSend::AuthenticatePlain() {
  // NUL separates the fields of a PLAIN message (RFC 4616), so one inside the user name or
  // password would shift where the server splits them.
  if (HasLineBreakOrNul(UserName) || HasLineBreakOrNul(Password))
    return RefuseValue(IM_Login, "user name or password");
  std::string message = PlainResponse(UserName, Password);
  return Authenticate("PLAIN", message, false, "");
}

bool TIMAPSend::TokenUsable() {
  if (HasLineBreakOrNul(UserName)) return RefuseValue(IM_Login, "user name");
  if (!TokenFitsExchange(OAuthToken)) {
    NotSent(IM_Login,
            "Command not sent: the token holds a space or a character other than printable "
            "ASCII, or is longer than 16 KiB");
    return false;
  }
  return true;
}

bool TIMAPSend::AuthenticateOAuthBearer() {
  if (!TokenUsable()) return false;
  std::string message = OAuthBearerResponse(UserName, TargetHost, TargetPort, OAuthToken);
  // RFC 7628 section 3.2.3: the dummy response is a single ^A.
  return Authenticate("OAUTHBEARER", message, true, Base64Encode("\x01"));
}

bool TIMAPSend::AuthenticateXOAuth2() {
  if (!TokenUsable()) return false;
  std::string message = XOAuth2Response(UserName, OAuthToken);
  return Authenticate("XOAUTH2", message, true, "");
}

}  // namespace qvx
