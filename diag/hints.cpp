#include "diag/hints.h"

#include <algorithm>

#include "diag/hint_rules.h"
#include "diag/verdict.h"

namespace qvx {

namespace {

const TStageRecord* FindFirstCutReply(const TDeliveryObserver& run) {
  for (const TStageRecord& s : run.Stages())
    if (s.End != RE_Complete) return &s;
  return nullptr;
}

}  // namespace

std::vector<std::string> BuildHints(const TDeliveryObserver& run, const THintActions& actions) {
  const THintContext context{run, actions, AuthDone(run), FailingRecord(run),
                             FindFirstCutReply(run)};
  std::vector<std::string> hints;
  auto add = [&](std::string hint) {
    if (std::find(hints.begin(), hints.end(), hint) == hints.end())
      hints.push_back(std::move(hint));
  };
  const auto cut = std::find_if(run.Stages().begin(), run.Stages().end(),
                                [](const TStageRecord& s) { return s.RunLimit; });
  const bool limited = cut != run.Stages().end();
  if (limited) add(RunLimitHint(context, *cut));
  for (const THintRule& rule : HintRules()) {
    if (rule.Stages == 0) {
      if (!limited && rule.Applies(context, nullptr)) add(rule.Says(context, nullptr));
      continue;
    }
    for (auto s = run.Stages().begin(); s != cut; ++s)
      if ((rule.Stages & StageBit(s->Kind)) != 0 && rule.Applies(context, &*s))
        add(rule.Says(context, &*s));
  }
  return hints;
}

std::string InterruptedHint(const std::string& signalName) {
  return "The run was interrupted (" + signalName +
         "): it was ended at once and nothing more was sent (a message under way goes without its "
         "final \".\", so the server discards it).";
}

}  // namespace qvx
