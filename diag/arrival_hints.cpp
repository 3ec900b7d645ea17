// The hint rows of the checks after the session (--arrival, --dsn): read by BuildHints after
// those of diag/hint_rules.cpp, from the run's TArrivalRun (THintContext::Arrival).
#include "codec/strutil.h"
#include "diag/hint_rules.h"

namespace qvx {

namespace {

// Null both when there is no arrival run and when the run holds no arrival report, so one test is
// enough before a rule looks at Check or Headers. The pointer leads into the run itself, not to a
// copy.
const TArrivalReport* Arrived(const THintContext& c) {
  return c.Arrival != nullptr && c.Arrival->Arrival ? &*c.Arrival->Arrival : nullptr;
}

// The mailbox checks that could not be made: the recipient's, then the sender's.
std::vector<const TMailboxCheck*> ChecksNotMade(const THintContext& c) {
  // The pointers lead into the run that c.Arrival points to and must not outlive it.
  // MailboxFailureHint compares these addresses to tell the two checks apart; with copies, a
  // failed arrival check would be worded as one of the sender's mailbox.
  std::vector<const TMailboxCheck*> checks;
  if (const TArrivalReport* a = Arrived(c); a != nullptr && !a->Check.Made)
    checks.push_back(&a->Check);
  if (c.Arrival != nullptr && c.Arrival->Dsn && c.Arrival->Dsn->Check &&
      !c.Arrival->Dsn->Check->Made)
    checks.push_back(&*c.Arrival->Dsn->Check);
  return checks;
}

// Searches from the newest stage back, so that if a step failed more than once the last failure is
// the one quoted. Null when no stage of the session failed at FailedStep; callers must allow for
// that.
const TImapStageRecord* FailedRecord(const TMailboxCheck& check) {
  for (auto it = check.Session.Stages.rbegin(); it != check.Session.Stages.rend(); ++it)
    if (!it->Ok && it->Step == check.FailedStep) return &*it;
  return nullptr;
}

// Tells a login that the server answered from one that was withheld (NotSent) or got no status.
// Only the first kind is put down to the user name and password; for the others MailboxFailureHint
// ends at its general sentence.
bool LoginRefused(const TMailboxCheck& check) {
  const TImapStageRecord* r = FailedRecord(check);
  return r != nullptr && r->Step == IM_Login && !r->NotSent && r->Status != IS_None;
}

// Why a mailbox could not be looked into, and what to do.
std::string MailboxFailureHint(const THintContext& c, const TMailboxCheck& check) {
  // The check is recognised by its address, so the caller has to pass the object inside the run.
  // With no arrival report the comparison is against null and the delivery report's wording is
  // taken.
  const std::string whose = &check == (Arrived(c) != nullptr ? &Arrived(c)->Check : nullptr)
                                ? "The arrival check"
                                : "The check of the sender's mailbox for the delivery report";
  const std::string where = check.Url.Host + ":" + check.Url.Port;
  const TImapStageRecord* r = FailedRecord(check);
  // The server's own words, quoted and in brackets with a leading blank, or nothing at all, so the
  // sentences below read properly either way.
  const std::string said =
      r != nullptr && !r->Response.empty() ? " (\"" + r->Response + "\")" : std::string();
  const TCertificateCard& card = check.Session.Certificate;
  switch (check.FailedStep) {
    case IM_Login:
      if (LoginRefused(check))
        return "The IMAP server refused the login of \"" + check.User + "\"" + said + ". " + whose +
               " logs in with the SMTP account's user name and password unless the URL "
               "names another user: " +
               c.Do.MailboxLogin + ".";
      break;
    case IM_StartTls:
      return "The IMAP server at " + where +
             " did not offer STARTTLS, so the password was not sent. Use imaps:// (TLS from the "
             "first byte, port 993).";
    case IM_Tls:
      // The certificate is blamed only when one came, checking was on and the result is not 0. In
      // the other cases the handshake text below is used, which quotes check.Failure.
      if (card.Present && card.Checked && card.VerifyCode != 0)
        return "The IMAP server's certificate was refused: " + card.VerifyText +
               ". If you trust this server, " + c.Do.TrustAuthority + ".";
      return "The TLS handshake with the IMAP server at " + where + " failed (" + check.Failure +
             "): imaps:// speaks TLS from the first byte (port 993), imap:// upgrades with "
             "STARTTLS (port 143).";
    case IM_Connect:
      return "No connection to the IMAP server at " + where + " (" + check.Failure +
             "). Check the URL's host and port (143 for imap://, 993 for imaps://).";
    case IM_Select:
      return "The folder \"" + check.Url.Folder + "\" could not be opened" + said +
             ": check its name in the URL (levels written as the server separates them, such as "
             "INBOX/Tests or INBOX.Tests); without one the check looks in INBOX.";
    default:
      break;
  }
  // Reached for a login that was not refused by an answer and for steps without a case of their
  // own; check.Failure is then the sole explanation.
  return whose + " could not be made: " + check.Failure + ".";
}

std::string SpamScore(const TArrivalReport& a) {
  const TSpamVerdict& spam = a.Headers.Spam;
  // No brackets when the filter gave no score. With Score "5.2" and Required "5.0" the result is "
  // (spam score 5.2 of 5.0)"; without Required the " of 5.0" is left out.
  if (spam.Score.empty()) return "";
  return " (spam score " + spam.Score + (spam.Required.empty() ? "" : " of " + spam.Required) + ")";
}

// A failed SPF, DKIM or DMARC verdict, and what it means for the sender's domain.
struct TVerdictHint {
  // Lower case, as TAuthVerdict::Method is stored; the hint shows it through UpperAscii.
  const char* Method;
  const char* Meaning;
};
constexpr TVerdictHint kVerdictHints[] = {
    {"spf",
     ": the receiving side found that the server the mail came from is not among those the "
     "sender domain's SPF record allows. Add that server to the record (an ip4: or include: "
     "term), or send through a server the record names."},
    {"dkim",
     ": the signature did not verify, so the mail was changed on the way or the key published "
     "in DNS is not the one it was signed with. Check the selector's DNS record, and that nothing "
     "rewrites the mail after it is signed."},
    {"dmarc",
     ": neither SPF nor DKIM passed for a domain aligned with the From address, so receivers "
     "that follow the domain's policy reject or quarantine its mail. Make SPF or DKIM pass for the "
     "From domain."},
};

}  // namespace

// Each row pairs a condition with the text for it. The text functions dereference what their
// condition tested, without testing again, so a change to one has to be carried over to the other.
const THintRule kArrivalRules[] = {
    // The checks after the session: a mailbox that could not be looked into.
    {0, [](const THintContext& c, const TStageRecord*) { return !ChecksNotMade(c).empty(); },
     [](const THintContext& c, const TStageRecord*) {
       std::string hints;
       for (const TMailboxCheck* check : ChecksNotMade(c))
         hints += (hints.empty() ? "" : " ") + MailboxFailureHint(c, *check);
       return hints;
     }},
    // The test mail did not show.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       const TArrivalReport* a = Arrived(c);
       // Made has to be tested as well: a check that broke off says nothing about where the mail
       // is, and the rule above already covers it.
       return a != nullptr && a->Check.Made && a->Check.Find.FoundIn == FI_None;
     },
     [](const THintContext& c, const TStageRecord*) {
       const TMailboxCheck& check = Arrived(c)->Check;
       const std::string junk =
           check.Find.Junk.Name.empty()
               ? std::string(" (the account has no junk folder by that name or flag)")
               : " nor in the junk folder \"" + check.Find.Junk.Name + "\"";
       return "The test mail did not show in \"" + check.Url.Folder + "\"" + junk + " within " +
              MillisecondsAsSeconds(check.TimeoutMs) +
              " s of its acceptance. The receiving side may have filed it in another folder by a "
              "rule, held it, or discarded it: look in the account's other folders and the "
              "receiving server's log; if it only takes longer, " +
              c.Do.ArrivalWait + ".";
     }},
    // In the junk folder.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       const TArrivalReport* a = Arrived(c);
       return a != nullptr && a->Check.Made && a->Check.Find.FoundIn == FI_Junk;
     },
     [](const THintContext& c, const TStageRecord*) {
       const TArrivalReport& a = *Arrived(c);
       return "The test mail landed in the junk folder \"" + a.Check.Find.Mailbox +
              "\": the receiving side took it for spam" + SpamScore(a) +
              ", and real mail from this account may go there too. Check the SPF, DKIM and DMARC "
              "records of the sender's domain and what the mail says.";
     }},
    // SPF, DKIM or DMARC failing at the receiving side.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       const TArrivalReport* a = Arrived(c);
       if (a == nullptr) return false;
       for (const TVerdictHint& v : kVerdictHints)
         if (const TAuthVerdict* found = FindVerdict(a->Headers, v.Method);
             found != nullptr && VerdictFailed(*found))
           return true;
       return false;
     },
     [](const THintContext& c, const TStageRecord*) {
       std::string hints;
       for (const TVerdictHint& v : kVerdictHints) {
         const TAuthVerdict* found = FindVerdict(Arrived(c)->Headers, v.Method);
         // Same test as in the condition, so that methods that did not fail are left out. With
         // dkim=fail and the reason "bad signature" the text begins: DKIM gave "fail" for the
         // sender's domain (bad signature): the signature did not verify.
         if (found == nullptr || !VerdictFailed(*found)) continue;
         // The verdict's words come from the delivered copy: outside text.
         hints += std::string(hints.empty() ? "" : " ") + UpperAscii(v.Method) + " gave \"" +
                  found->Result + "\" for the sender's domain" +
                  (found->Reason.empty() ? "" : " (" + found->Reason + ")") + v.Meaning;
       }
       return hints;
     }},
    // No delivery report.
    {0,
     [](const THintContext& c, const TStageRecord*) {
       // Holds only when DSN was offered and the sender's mailbox was really searched. A search
       // that could not be made goes to the first rule instead, so it is not mistaken for a
       // missing report.
       return c.Arrival != nullptr && c.Arrival->Dsn && c.Arrival->Dsn->Offered &&
              c.Arrival->Dsn->Check && c.Arrival->Dsn->Check->Made &&
              c.Arrival->Dsn->Check->Find.FoundIn == FI_None;
     },
     [](const THintContext& c, const TStageRecord*) {
       return "No delivery report reached the sender's mailbox within " +
              MillisecondsAsSeconds(c.Arrival->Dsn->Check->TimeoutMs) +
              " s: servers that pass the mail on to others send reports for failures and delays, "
              "and for a success only when the next server speaks DSN too.";
     }},
};

std::span<const THintRule> ArrivalHintRules() {
  return kArrivalRules;
}

}  // namespace qvx
