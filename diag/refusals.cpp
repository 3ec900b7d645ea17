#include "diag/refusals.h"

#include <algorithm>
#include <iterator>

#include "codec/strutil.h"

namespace qvx {

namespace {

constexpr TRefusal kRefusals[] = {
    // Refused at RCPT for the sender (some servers check the sender there), logged in or not.
    {StageBit(SK_Rcpt),
     {"5.7.1", "5.1.0", "5.7.0"},
     {553, 550, 554},
     {"sender address rejected", "sender address refused", "not owned by", "sender login mismatch"},
     LS_Any,
     "The server refused the sender address",
     ": this login may not send as that sender. Use the address that belongs to the account (or "
     "one it is allowed to send as).",
     true},
    {StageBit(SK_Rcpt),
     {"5.7.1"},
     {},
     {},
     LS_LoggedIn,
     "The recipient was refused with 5.7.1 although the login succeeded",
     ": relaying denied even for this account - it may not send to this recipient through this "
     "server; ask the server's administrator what the account may do."},
    {StageBit(SK_Rcpt),
     {"5.7.1"},
     {550, 554},
     {"relay"},
     LS_NotLoggedIn,
     "The recipient was refused",
     ": this usually means relaying denied - the server does not take mail for this recipient "
     "from you. Log in (user name and password) or use the server meant for your sender "
     "address."},
    {StageBit(SK_Rcpt),
     {"5.1.1"},
     {550, 551, 553},
     {"unknown user", "user unknown", "no such user", "mailbox unavailable"},
     LS_Any,
     "The recipient was refused",
     ": the mailbox does not exist. Check the recipient's address."},
    {StageBit(SK_Rcpt),
     {"5.1.3"},
     {501, 553},
     {},
     LS_Any,
     "The recipient address was refused",
     ": it is not a well-formed address. Write the bare address (name@domain), without a "
     "display name or angle brackets."},
    {StageBit(SK_Rcpt),
     {"5.7.0"},
     {530},
     {},
     LS_NoCredentials,
     "The recipient was refused",
     ": the server wants a login first. Give a user name and password."},
    {StageBit(SK_Rcpt),
     {"4.7.1", "4.2.0"},
     {450, 451},
     {},
     LS_Any,
     "The recipient was refused for now",
     ": a temporary refusal (greylisting or a policy check); trying again later may work."},
    {StageBit(SK_Mail),
     {"5.7.1"},
     {550, 553, 554},
     {"sender", "not owned by"},
     LS_LoggedIn,
     "The sender was refused although the login succeeded",
     ": this account may not send as that sender. Use the address that belongs to the login."},
    {StageBit(SK_Mail),
     {"5.7.1"},
     {},
     {},
     LS_NotLoggedIn,
     "The sender was refused with 5.7.1",
     ": this sender address is not allowed here (not accepted from this client without a login, "
     "or not yours)."},
    {StageBit(SK_Mail),
     {"5.7.0"},
     {530},
     {},
     LS_NoCredentials,
     "The sender was refused",
     ": the server wants a login (AUTH) before it takes mail. Give a user name and password."},
    {StageBit(SK_Mail),
     {"5.1.7", "5.1.3", "5.5.2"},
     {501, 553},
     {},
     LS_Any,
     "The sender address was refused as malformed",
     ": the server wants a bare address (name@domain) in MAIL FROM. Check the sender field."},
    {StageBit(SK_Mail),
     {"5.1.8"},
     {},
     {},
     LS_Any,
     "The sender address was refused",
     ": its domain is not accepted (it does not resolve, or the server does not take mail from "
     "it)."},
    {StageBit(SK_Mail),
     {"5.7.1", "5.7.0"},
     {550, 553, 554},
     {"sender address rejected", "sender address refused", "sender", "policy"},
     LS_Any,
     "The server refused the sender address",
     ": its policy does not take mail from this sender. Use the address that belongs to the "
     "account."},
    {StageBit(SK_Mail),
     {"5.3.4", "5.2.3"},
     {552},
     {},
     LS_Any,
     "The sender was refused",
     ": the message is larger than the server takes."},
    {StageBit(SK_Data) | StageBit(SK_Message),
     {"5.3.4", "5.2.3"},
     {552},
     {},
     LS_Any,
     "The message was refused",
     ": it is larger than the server takes."},
    {StageBit(SK_Data) | StageBit(SK_Message),
     {"5.7.1"},
     {},
     {},
     LS_Any,
     "The message was refused with 5.7.1",
     ": the server's policy does not allow it."},
    {StageBit(SK_Auth),
     {"5.7.8"},
     {535},
     {},
     LS_Any,
     "The login was refused",
     ": the user name or password is wrong. Check both (the user name is often the whole mail "
     "address)."},
    {StageBit(SK_Auth),
     {"5.7.9"},
     {534},
     {},
     LS_Any,
     "The login was refused",
     ": the mechanism is too weak for this server."},
    {StageBit(SK_Auth),
     {"5.7.11", "5.7.10"},
     {538},
     {},
     LS_Any,
     "The login was refused",
     ": the server wants TLS first (STARTTLS)."},
    {StageBit(SK_Auth),
     {"4.7.0", "4.7.12"},
     {454},
     {},
     LS_Any,
     "The login failed for now",
     ": a temporary failure at the server; trying again later may work."},
    {StageBit(SK_Greeting),
     {},
     {554, 550},
     {},
     LS_Any,
     "The server refused the connection at once",
     ": it takes no mail from this computer's address (a block list or a policy). Ask its "
     "administrator, or send through the server your provider names."},
    {kReplyStages,
     {},
     {421},
     {},
     LS_Any,
     "The server is closing the connection",
     ": it is not available now (busy, shutting down or refusing this client); trying again later "
     "may work."},
};

bool WordsMatch(const TRefusal& r, const std::string& text) {
  if (r.Words[0] == nullptr) return true;
  return std::any_of(std::begin(r.Words), std::end(r.Words),
                     [&](const char* w) { return w != nullptr && ContainsNoCase(text, w); });
}

}  // namespace

bool ContainsNoCase(const std::string& text, const char* part) {
  return UpperAscii(text).find(UpperAscii(part)) != std::string::npos;
}

const TRefusal* FindRefusal(const TStageRecord& s, bool loggedIn, bool hasCredentials) {
  if (s.Ok || !s.Answered) return nullptr;
  const std::string code = EnhancedCodeText(s);
  std::string text;
  for (const std::string& line : s.Reply) text += line + "\n";
  for (const TRefusal& r : kRefusals) {
    if ((r.Stages & StageBit(s.Kind)) == 0) continue;
    if ((r.Login == LS_LoggedIn && !loggedIn) || (r.Login == LS_NotLoggedIn && loggedIn) ||
        (r.Login == LS_NoCredentials && hasCredentials))
      continue;
    const bool words = WordsMatch(r, text);
    const bool byEnhanced = (words || !r.WordsAlways) &&
                            std::any_of(std::begin(r.Enhanced), std::end(r.Enhanced),
                                        [&](const char* e) { return e != nullptr && code == e; });
    const bool byCode = (code.empty() || r.Words[0] != nullptr) && words &&
                        std::any_of(std::begin(r.Codes), std::end(r.Codes),
                                    [&](std::int32_t n) { return n != 0 && s.ReplyCode == n; });
    if (byEnhanced || byCode) return &r;
  }
  return nullptr;
}

}  // namespace qvx
