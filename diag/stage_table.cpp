#include "diag/stage_table.h"

#include <iterator>

namespace qvx {

namespace {

// STARTTLS asked for and not offered fails even an accepted run (the mail went in clear), and so
// does a login that never succeeded: the account the check is about was not proven.
constexpr TStageRow kStages[] = {
    {SK_Connect, "connect", "Connect", SK_Connect, 3,
     "connect: name resolution, TCP connection or proxy", "the connection", false},
    {SK_Tls, "tls", nullptr, SK_Tls, 4,
     "TLS handshake (from the first byte or after STARTTLS; certificate refused)",
     "the TLS handshake", false},
    {SK_Greeting, "greeting", nullptr, SK_Greeting, 5,
     "greeting: none within the time-out, cut off, or not 220", "the greeting", false},
    {SK_Ehlo, "ehlo", nullptr, SK_Ehlo, 6, "EHLO (and HELO) refused or cut off",
     "the reply to EHLO", false},
    {SK_Helo, "helo", nullptr, SK_Ehlo, 0, nullptr, "the reply to HELO", false},
    {SK_StartTls, "starttls", "StartTLS", SK_StartTls, 7,
     "STARTTLS refused, or asked for (--starttls) and not offered: with credentials after EHLO "
     "nothing of them is sent; without, or after HELO only, the mail went in clear",
     "the reply to STARTTLS", true},
    {SK_Auth, "auth", "Auth", SK_Auth, 8,
     "AUTH: credentials given and no login succeeded (no AUTH offered, no known mechanism, "
     "the login refused, or held back on a connection without TLS: see --plain-auth), even "
     "when the server then accepted the mail",
     "the reply to AUTH", true},
    {SK_Mail, "mail", "MailFrom", SK_Mail, 9, "MAIL FROM refused", "the reply to MAIL FROM", false},
    {SK_Rcpt, "rcpt", "MailTo", SK_Rcpt, 10, "RCPT TO refused", "the reply to RCPT TO", false},
    {SK_Data, "data", "MailData", SK_Data, 11, "DATA or the message refused", "the reply to DATA",
     false},
    {SK_Message, "message", "MailData", SK_Data, 0, nullptr, "the reply to the message", false},
    {SK_Rset, "rset", "Reset", SK_Quit, 0, nullptr, "the reply to RSET", false},
    {SK_Quit, "quit", "Logout", SK_Quit, 12, "QUIT (or a probe's RSET) refused",
     "the reply to QUIT", false},
    // The arrival check, after a session that succeeded: the three ways it can fail.
    {SK_Arrival, "arrival", nullptr, SK_Arrival, 13,
     "arrival: the mail was not found in the mailbox of --arrival within --arrival-timeout",
     "the arrival check", true},
    {SK_ArrivalJunk, "arrival", nullptr, SK_ArrivalJunk, 14,
     "arrival: the mail was found in the junk folder", "the arrival check", true},
    {SK_ArrivalCheck, "arrival", nullptr, SK_ArrivalCheck, 15,
     "arrival: the check could not be made (IMAP connection, TLS or login failed)",
     "the arrival check", true},
    {SK_Other, "other", nullptr, SK_Other, 1, "another failure (an error during the run)",
     "a reply", false},
};
constexpr bool InStageOrder() {
  for (std::size_t i = 0; i < std::size(kStages); ++i)
    if (kStages[i].Stage != static_cast<TStageKind>(i)) return false;
  return std::size(kStages) == SK_Other + 1;
}
static_assert(InStageOrder(), "one row per stage, in enumeration order");

constexpr const char* kLevelNames[] = {"connect", "tls", "ehlo", "auth", "rcpt", "full"};

}  // namespace

std::span<const TStageRow> StageTable() {
  return kStages;
}

const TStageRow& StageRow(TStageKind stage) {
  return kStages[stage];
}

const char* StageName(TStageKind stage) {
  return kStages[stage].Name;
}

int StageExitCode(std::optional<TStageKind> failing) {
  return failing ? StageRow(StageRow(*failing).CountsAs).ExitCode : 0;
}

const char* StopLevelName(TStopLevel level) {
  return kLevelNames[level];
}

bool ParseProbeLevel(std::string_view text, TStopLevel& level) {
  for (int i = SL_Connect; i < SL_Full; ++i) {
    if (text == kLevelNames[i]) {
      level = static_cast<TStopLevel>(i);
      return true;
    }
  }
  return false;
}

}  // namespace qvx
