/*
 * Turns a watched run into advice by running two rule tables over its stage records. Facts that
 * need the whole run, such as the failing record or the number of recipients taken, are worked out
 * once and handed to the rules in one context. A record marked RunLimit bounds the walk: its own
 * hint comes first, and rules about the run as a whole are skipped. Hints come out in table order,
 * not in the order of the session.
 */
#include "diag/hints.h"

#include <algorithm>

#include "diag/hint_rules.h"
#include "diag/refusals.h"
#include "diag/verdict.h"

namespace qvx {

namespace {

// The first reply that did not arrive whole; none after a 421, which announced the close that
// cut what came after it.
const TStageRecord* FindFirstCutReply(const TDeliveryObserver& run) {
  for (const TStageRecord& s : run.Stages()) {
    // Tested before the code, so a 421 that itself arrived cut is still returned.
    if (s.End != RE_Complete) return &s;
    if (s.ReplyCode == 421) return nullptr;
  }
  return nullptr;
}

// Recipients accepted since the last MAIL FROM before the first one refused as one too many
// (X.5.3, RFC 3463): the server's limit for one message.
std::size_t RecipientsBeforeLimit(const TDeliveryObserver& run) {
  std::size_t taken = 0;
  for (const TStageRecord& s : run.Stages()) {
    if (s.Kind == SK_Mail) taken = 0;
    if (s.Kind != SK_Rcpt) continue;
    const bool tooMany =
        (s.Enh2 == 5 && s.Enh3 == 3) ||
        (!s.Reply.empty() && ContainsNoCase(s.Reply.front(), "too many recipients"));
    // Only this refusal stops the count; a recipient refused for another reason is passed over.
    // With 100 accepted and the 101st refused the result is 100; without such a refusal it is the
    // total since the last MAIL.
    if (!s.Ok && s.Answered && tooMany) break;
    if (s.Ok) ++taken;
  }
  return taken;
}

}  // namespace

std::vector<std::string> BuildHints(const TDeliveryObserver& run, const THintActions& actions,
                                    const TArrivalRun* arrival) {
  const THintContext context{run,
                             actions,
                             AuthDone(run),
                             FailingRecord(run),
                             FindFirstCutReply(run),
                             RecipientsBeforeLimit(run),
                             arrival};
  std::vector<std::string> hints;
  auto add = [&](std::string hint) {
    if (std::find(hints.begin(), hints.end(), hint) == hints.end())
      hints.push_back(std::move(hint));
  };
  const auto cut = std::find_if(run.Stages().begin(), run.Stages().end(),
                                [](const TStageRecord& s) { return s.RunLimit; });
  const bool limited = cut != run.Stages().end();
  if (limited) add(RunLimitHint(context, *cut));
  for (const std::span<const THintRule> rules : {HintRules(), ArrivalHintRules()}) {
    for (const THintRule& rule : rules) {
      // No stage bits: the rule judges the run as a whole and gets no record.
      if (rule.Stages == 0) {
        if (!limited && rule.Applies(context, nullptr)) add(rule.Says(context, nullptr));
        continue;
      }
      for (auto s = run.Stages().begin(); s != cut; ++s)
        if ((rule.Stages & StageBit(s->Kind)) != 0 && rule.Applies(context, &*s))
          add(rule.Says(context, &*s));
    }
  }
  return hints;
}

std::string InterruptedHint(const std::string& signalName) {
  return "The run was interrupted (" + signalName +
         "): it was ended at once and nothing more was sent (a message under way goes without its "
         "final \".\", so the server discards it).";
}

}  // namespace qvx
