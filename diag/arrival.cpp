/*
 * Turns the outcome of the mailbox checks into report lines, a failing stage and short names.
 * ArrivalLines drives the text: it words the recipient's check with CheckText and the found copy's
 * headers with AddHeaderLines, then passes the sender's mailbox through the same CheckText, so
 * both checks read alike. ArrivalFailingStage judges the same TArrivalRun independently of that
 * text. The functions keep no state between calls, so they can be called in any order.
 */
#include "diag/arrival.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qvx {

namespace {

// "spf pass (reason)", the reason shortened for a line.
std::string VerdictText(const char* method, const TAuthVerdict* v) {
  // Null means that no verdict carries this method. The method is still named, so spf, dkim and
  // dmarc keep their places in the line.
  if (v == nullptr) return std::string(method) + " none (no verdict in the header)";
  std::string text = std::string(method) + " " + v->Result;
  if (!v->Reason.empty()) text += " (" + v->Reason + ")";
  return text;
}

std::string FolderText(const TMailboxCheck& check) {
  std::string text = "\"" + check.Url.Folder + "\"";
  // The junk folder is mentioned only when the search result holds a name for it.
  if (!check.Find.Junk.Name.empty())
    text += " and the junk folder \"" + check.Find.Junk.Name + "\"";
  return text;
}

std::string DeletionNote(const TMailboxCheck& check) {
  switch (check.Find.Deletion) {
    case DO_Deleted:
      return "deleted";
    case DO_NotAsked:
      return "kept";
    case DO_NoUidPlus:
      return "left in the mailbox: the server lacks UIDPLUS, and a plain EXPUNGE would remove "
             "other mails marked deleted too";
    case DO_Failed:
      return "could not be deleted: " + check.Find.Error;
  }
  return "";
}

// How one mailbox check ended, after `what`: "found in INBOX after 1.204 s (...)".
std::string CheckText(const TMailboxCheck& check) {
  const std::string where = MailboxUrlText(check.Url);
  // Made is tested before anything in Find is read: without a completed search, "not found" would
  // claim more than is known.
  if (!check.Made) return "check not made: " + check.Failure + " (" + where + ")";
  // This case has to return before DelayMs is printed, because that is -1 when nothing was found.
  if (check.Find.FoundIn == FI_None)
    return "not found in " + FolderText(check) + " within " +
           MillisecondsAsSeconds(check.TimeoutMs) + " s of its acceptance (" + where + ")";
  std::string text = check.Find.FoundIn == FI_Junk ? "found in the junk folder \"" : "found in \"";
  text += check.Find.Mailbox + "\" after " + MillisecondsAsSeconds(check.DelayMs) + " s";
  // \Seen is IMAP's flag for a message that has been read.
  const bool seen = std::find(check.Find.Flags.begin(), check.Find.Flags.end(), "\\Seen") !=
                    check.Find.Flags.end();
  text +=
      " (" + where + "; " + (seen ? "marked read; " : "left unread; ") + DeletionNote(check) + ")";
  return text;
}

void AddHeaderLines(const TArrivalHeaders& h, std::vector<std::string>& lines) {
  // Time of the last hop that had a readable date. A hop without one leaves it alone, so the next
  // "(+n s)" spans the gap: hops at 100, undated and 107 show "+7 s" on the third.
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < h.Hops.size(); ++i) {
    const TReceivedHop& hop = h.Hops[i];
    std::string line = "Received: " + std::to_string(i + 1) + ".";
    if (!hop.From.empty()) line += " from " + hop.From;
    if (!hop.By.empty()) line += " by " + hop.By;
    if (!hop.With.empty()) line += " with " + hop.With;
    if (hop.Time) {
      line += ", " + UtcTimeText(*hop.Time);
      if (previous) line += " (+" + std::to_string(*hop.Time - *previous) + " s)";
      previous = hop.Time;
    } else if (!hop.DateText.empty()) {
      // The date could not be parsed, so its original text is shown and no difference is worked
      // out.
      line += ", " + hop.DateText;
    }
    lines.push_back(line);
  }
  // One verdict is enough to print the line, and then the three methods are all listed, the absent
  // ones as "none".
  if (!h.Verdicts.empty()) {
    lines.push_back("Authentication-Results: " + VerdictText("spf", FindVerdict(h, "spf")) + ", " +
                    VerdictText("dkim", FindVerdict(h, "dkim")) + ", " +
                    VerdictText("dmarc", FindVerdict(h, "dmarc")));
  }
  const TSpamVerdict& spam = h.Spam;
  if (!spam.Fields.empty()) {
    std::string line = "Spam:";
    if (!spam.Score.empty()) {
      line += " score " + spam.Score;
      if (!spam.Required.empty()) line += " (required " + spam.Required + ")";
      // Flag is an optional, so this asks whether a flag is known, not whether it is true; the
      // comma is needed only when flag words follow.
      line += spam.Flag ? "," : "";
    }
    if (spam.Flag) line += *spam.Flag ? " flagged as spam" : " not flagged as spam";
    // With neither score nor flag understood, the first spam field is shown as it came.
    if (spam.Score.empty() && !spam.Flag) line += " " + spam.Fields.front();
    lines.push_back(line);
  }
}

std::string RecipientText(const TDsnRecipient& r) {
  std::string text = r.FinalRecipient + " " + (r.Action.empty() ? "(no action)" : r.Action);
  if (!r.Status.empty()) text += " " + r.Status;
  if (!r.DiagnosticCode.empty()) text += " (" + r.DiagnosticCode + ")";
  return text;
}

}  // namespace

std::optional<TStageKind> ArrivalFailingStage(const TArrivalRun& run) {
  // The order of the tests is the rule here: a check that could not be made, on either mailbox,
  // outranks what the recipient's search found. With the mail in junk and the sender's mailbox
  // unreachable, the result is SK_ArrivalCheck.
  const bool dsnNotMade = run.Dsn && run.Dsn->Check && !run.Dsn->Check->Made;
  if (run.Arrival && !run.Arrival->Check.Made) return SK_ArrivalCheck;
  if (dsnNotMade) return SK_ArrivalCheck;
  if (!run.Arrival) return std::nullopt;
  switch (run.Arrival->Check.Find.FoundIn) {
    case FI_None:
      return SK_Arrival;
    case FI_Junk:
      return SK_ArrivalJunk;
    case FI_Folder:
      break;
  }
  return std::nullopt;
}

const char* FoundInName(TFoundIn where) {
  switch (where) {
    case FI_Folder:
      return "inbox";
    case FI_Junk:
      return "junk";
    case FI_None:
      break;
  }
  // Reached for FI_None and for a value outside the enumeration.
  return "none";
}

const char* DeletionName(TDeleteOutcome outcome) {
  switch (outcome) {
    case DO_Deleted:
      return "deleted";
    case DO_NotAsked:
      return "kept";
    case DO_NoUidPlus:
      return "no_uidplus";
    case DO_Failed:
      return "failed";
  }
  return "";
}

// Expects a time of zero or more. The remainder is padded to three digits: 1204 gives "1.204" and
// 50 gives "0.050".
std::string MillisecondsAsSeconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string UtcTimeText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit its int field; the bare number of seconds is
  // printed instead.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  // Even a ten-digit year with a sign needs only 30 characters, so strftime has room for the text
  // and its end.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::vector<std::string> ArrivalLines(const TArrivalRun& run) {
  std::vector<std::string> lines;
  if (!run.Skipped.empty()) lines.push_back("Arrival: not checked: " + run.Skipped);
  if (run.Arrival) {
    lines.push_back("Arrival: " + CheckText(run.Arrival->Check));
    AddHeaderLines(run.Arrival->Headers, lines);
  }
  if (run.Dsn) {
    const TDsnOutcome& dsn = *run.Dsn;
    if (!dsn.Offered) {
      lines.push_back("DSN: not offered by the server; no delivery report was asked for");
    } else {
      lines.push_back("DSN: asked for (RET=HDRS ENVID=" + dsn.EnvelopeId + ")");
    }
    // The request line above stands without this check; the recipients of the report are listed
    // only beneath a check.
    if (dsn.Check) {
      std::string line = "DSN: delivery report " + CheckText(*dsn.Check);
      lines.push_back(line);
      for (const TDsnRecipient& r : dsn.Report.Recipients)
        lines.push_back("DSN: " + RecipientText(r));
    }
  }
  return lines;
}

}  // namespace qvx
