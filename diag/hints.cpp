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

std::vector<std::string> BuildHints(const TDeliveryObserver& run, const THintActions& actions,
                                    const TArrivalRun* arrival) {
  const THintContext context{
      run, actions, AuthDone(run), FailingRecord(run), FindFirstCutReply(run), arrival};
  std::vector<std::string> hints;
  auto add = [&](std::string hint) {
    if (std::find(hints.begin(), hints.end(), hint) == hints.end())
      hints.push_back(std::move(hint));
  };
  for (const THintRule& rule : HintRules()) {
    if (rule.Stages == 0) {
      if (rule.Applies(context, nullptr)) add(rule.Says(context, nullptr));
      continue;
    }
    for (const TStageRecord& s : run.Stages())
      if ((rule.Stages & StageBit(s.Kind)) != 0 && rule.Applies(context, &s))
        add(rule.Says(context, &s));
  }
  return hints;
}

}  // namespace qvx
