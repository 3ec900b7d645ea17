#pragma once

// The hint rules: read by BuildHints (diag/hints.cpp), kept in a table of their own.

#include <span>
#include <string>

#include "diag/hints.h"
#include "diag/observer.h"
#include "diag/stage_table.h"

namespace qvx {

// What a rule reads: the run, the caller's words for the actions, and facts found once.
struct THintContext {
  const TDeliveryObserver& Run;
  const THintActions& Do;
  // Facts about the whole run that rules read for each record, found once: a run with many
  // recipients has as many records, and a scan for each would make the hints quadratic.
  bool AuthDone = false;
  const TStageRecord* Failing = nullptr;  // FailingRecord (diag/verdict.h)
  // The first reply that did not arrive whole (none after a 421, which announced the close).
  const TStageRecord* FirstCut = nullptr;
  // Recipients accepted in the mail transaction before the first refused for their number.
  std::size_t RecipientsTaken = 0;
  const TArrivalRun* Arrival = nullptr;  // the checks after the session; null: none ran
};

// One rule: the stages whose records it reads (0: the run as a whole, asked once with no
// record), when it applies and what it says.
struct THintRule {
  TStageSet Stages;
  bool (*Applies)(const THintContext&, const TStageRecord*);
  std::string (*Says)(const THintContext&, const TStageRecord*);
};

// The rules in the order their hints are given: the session's, then those of the checks after
// it (diag/arrival_hints.cpp).
std::span<const THintRule> HintRules();
// The hint of a run its time limit ended during `cut` (the record marked RunLimit).
std::string RunLimitHint(const THintContext& c, const TStageRecord& cut);
std::span<const THintRule> ArrivalHintRules();

}  // namespace qvx
