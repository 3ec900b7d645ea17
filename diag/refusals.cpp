/*
 * Explains a refused SMTP reply by picking the one reading that fits it from a fixed table.
 * FindRefusal takes a stage record and the login's outcome, gathers the reply's enhanced code and
 * text, and walks kRefusals from the top; the first row whose stage, login state and codes or
 * words agree is returned. Because the first hit wins, the table's order is part of its logic:
 * narrow rows must stand above broad ones that would also take their replies. The rows are
 * constants, so the lookup keeps no state, and the returned pointer stays valid and is not the
 * caller's to free.
 */
#include "diag/refusals.h"

#include <algorithm>
#include <iterator>

#include "codec/strutil.h"

namespace qvx {

namespace {

// The stages of a mail transaction, where a server's policy refuses what it will not take.
constexpr TStageSet kMailStages = StageBit(SK_Mail) | StageBit(SK_Rcpt) | StageBit(SK_Data);

// "530 5.7.0 Must issue a STARTTLS command first" must meet the STARTTLS row before the login
// rows, which take any 530 in a mail stage when no login succeeded. The no-credentials row
// precedes the not-logged-in row because a run without credentials satisfies both. The two
// certificate rows for 421 stand above the last row, which takes any 421 that gets that far. Slots
// left out of a row are null or 0, so lists must be filled from the first slot: an empty first
// slot of Words or Enhanced reads as "none listed".
constexpr TRefusal kRefusals[] = {
    // A 530 that asks for STARTTLS: the server takes mail only over TLS (Postfix's
    // smtpd_tls_security_level=encrypt: "530 5.7.0 Must issue a STARTTLS command first").
    {kMailStages | StageBit(SK_Auth),
     {},
     {530},
     {"STARTTLS"},
     LS_Any,
     "The server wants TLS first",
     ": it takes mail only over an encrypted connection, and this one was not.",
     true,
     &THintActions::StartTls},
    // Any other 530 means a login is required (RFC 4954), whatever its enhanced code.
    {kMailStages,
     {},
     {530},
     {},
     LS_NoCredentials,
     "The server wants a login first",
     ": it takes mail only from a logged-in user (AUTH). Give a user name and password."},
    {kMailStages,
     {},
     {530},
     {},
     LS_NotLoggedIn,
     "The server wants a login first",
     ": it takes mail only from a logged-in user (AUTH), and no login succeeded - the login "
     "failed, or none was made."},
    // The sender checked against the login (Postfix's reject_sender_login_mismatch), at MAIL or,
    // with the checks delayed, at RCPT: without a login no sender is the login's.
    {StageBit(SK_Mail) | StageBit(SK_Rcpt),
     {"5.7.1", "5.7.0"},
     {553, 550, 554},
     {"not logged in", "not authenticated", "authentication required"},
     LS_NotLoggedIn,
     "The server refused the sender address",
     ": it takes this sender only from a logged-in user, and no login succeeded. Log in with the "
     "account's user name and password.",
     true},
    // Relaying for logged-in users only, refused for now (Postfix's defer_unauth_destination).
    {StageBit(SK_Rcpt),
     {"4.7.1"},
     {454, 450},
     {"relay"},
     LS_NotLoggedIn,
     "The recipient was refused",
     ": the server relays mail to other domains only for logged-in users. Log in (a user name and "
     "password) to send through it.",
     true},
    // The EHLO name refused where the checks were delayed to (Postfix's smtpd_delay_reject):
    // the same fault as a refused EHLO.
    {kMailStages,
     {"5.5.2", "5.7.1"},
     {504, 550, 554},
     {"helo command rejected", "helo name", "ehlo name"},
     LS_Any,
     "The server refused the name this computer gave in EHLO",
     ": many servers want a full host name, with a domain that resolves.",
     true,
     &THintActions::EhloName},
    // The client certificate a server requires, refused after the handshake (Postfix's
    // smtpd_tls_req_ccert: "421 4.7.1 <host> Error: No client certificate presented").
    {kReplyStages,
     {},
     {421},
     {"no client certificate", "certificate required"},
     LS_Any,
     "The server ended the session after the TLS handshake",
     ": it takes only clients that show a certificate, and none was sent.",
     true,
     &THintActions::ClientCertificate},
    {kReplyStages,
     {},
     {421},
     {"certificate not trusted", "certificate not verified", "untrusted certificate"},
     LS_Any,
     "The server ended the session after the TLS handshake",
     ": it did not trust the client certificate sent (it does not take its issuer).",
     true,
     &THintActions::ClientCertificate},
    // The recipient limit of one message (RFC 5321 section 4.5.3.1.10, Postfix's
    // smtpd_recipient_limit).
    {StageBit(SK_Rcpt),
     {"4.5.3", "5.5.3"},
     {452, 552},
     {"too many recipients"},
     LS_Any,
     "The recipient was refused",
     ": the server takes at most {} per message (RFC 5321 section 4.5.3.1.10). Send the rest in "
     "another message.",
     false,
     nullptr,
     RF_Recipients},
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
     ": the message is larger than the server takes{}.",
     false,
     nullptr,
     RF_Size},
    {StageBit(SK_Data) | StageBit(SK_Message),
     {"5.3.4", "5.2.3"},
     {552},
     {},
     LS_Any,
     "The message was refused",
     ": it is larger than the server takes{}.",
     false,
     nullptr,
     RF_Size},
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
     ": a temporary failure of the server's login service. Repeated failed logins often cause it "
     "(many servers slow down or lock out a client after a few), so check the user name and "
     "password before trying again later."},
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
  // A row without words counts as a match, which leaves the decision to its codes. FindRefusal
  // looks at Words[0] itself where it must tell "no words listed" from "a word was found".
  if (r.Words[0] == nullptr) return true;
  // One listed word is enough. Unused slots are null and have to be skipped before ContainsNoCase,
  // which needs a real string.
  return std::any_of(std::begin(r.Words), std::end(r.Words),
                     [&](const char* w) { return w != nullptr && ContainsNoCase(text, w); });
}

}  // namespace

bool ContainsNoCase(const std::string& text, const char* part) {
  // Both sides are upper-cased, so "relay" is found in "554 Relay access denied". This is a
  // substring search, not a whole-word one: "sender" is also found in "senders", so short words in
  // the table reach further than they seem to.
  return UpperAscii(text).find(UpperAscii(part)) != std::string::npos;
}

// Take RCPT answered with "550 5.7.1 Relaying denied". The earlier rows that list 5.7.1 all set
// WordsAlways and none of their words occur here, so they let it pass. After a successful login
// the LS_LoggedIn row then matches and speaks of the account's rights; without one that row is
// skipped and the "relay" row below it advises logging in.
const TRefusal* FindRefusal(const TStageRecord& s, bool loggedIn, bool hasCredentials) {
  if (s.Ok || !s.Answered) return nullptr;
  // Empty when the reply carries no enhanced code, which is one of the cases that let a plain
  // reply code decide below.
  const std::string code = EnhancedCodeText(s);
  std::string text;
  // The line break keeps a phrase from matching across two reply lines: "user" at the end of one
  // and "unknown" at the start of the next do not make "user unknown".
  for (const std::string& line : s.Reply) text += line + "\n";
  for (const TRefusal& r : kRefusals) {
    if ((r.Stages & StageBit(s.Kind)) == 0) continue;
    // LS_Any passes all three tests. LS_NoCredentials looks only at whether credentials were
    // given, so a login that was tried and failed falls to the LS_NotLoggedIn rows instead.
    if ((r.Login == LS_LoggedIn && !loggedIn) || (r.Login == LS_NotLoggedIn && loggedIn) ||
        (r.Login == LS_NoCredentials && hasCredentials))
      continue;
    const bool words = WordsMatch(r, text);
    // A listed enhanced code is specific enough to match without the row's words, unless
    // WordsAlways is set. That flag is for codes such as 5.7.1 that servers use for many refusals,
    // where only the text tells a sender check from a relay check.
    const bool byEnhanced = (words || !r.WordsAlways) &&
                            std::any_of(std::begin(r.Enhanced), std::end(r.Enhanced),
                                        [&](const char* e) { return e != nullptr && code == e; });
    // A plain code is vaguer, so it needs more support. "550 5.2.1 User unknown" at RCPT matches
    // the 5.1.1 row: 5.2.1 is not listed, but the row has words, one is in the text, and 550 is
    // listed. "501 5.5.4 Bad address" does not match the 5.1.3 row, because it carries a different
    // enhanced code and the row has no words to back up 501. The test against 0 keeps unused slots
    // from matching a record whose ReplyCode is still 0.
    const bool byCode = (code.empty() || r.Words[0] != nullptr || r.Enhanced[0] == nullptr) &&
                        words &&
                        std::any_of(std::begin(r.Codes), std::end(r.Codes),
                                    [&](std::int32_t n) { return n != 0 && s.ReplyCode == n; });
    if (byEnhanced || byCode) return &r;
  }
  // A refusal can pass every row, as the 501 5.5.4 above does, so callers must be ready for null
  // even when the server did refuse.
  return nullptr;
}

}  // namespace qvx
