#include "diag/verdict.h"

#include <algorithm>

#include "diag/stage_table.h"

namespace qvx {

namespace {

// The first failing stage of `stages` without the AUTH rule, as the stage it counts as.
std::optional<TStageKind> FirstFailingRecord(const TStageRecords& stages) {
  bool heloAccepted = false;
  for (const TStageRecord& s : stages) heloAccepted = heloAccepted || (s.Kind == SK_Helo && s.Ok);
  std::optional<TStageKind> first;
  for (const TStageRecord& s : stages) {
    // Single AUTH refusals are no failure while another mechanism is left; the AUTH rule judges.
    if (s.Ok || s.Kind == SK_Auth) continue;
    // A refused EHLO is made good by HELO; a cut one leaves the stream out of step, so a HELO
    // "accepted" after it may have read the rest of the EHLO reply.
    if (s.Kind == SK_Ehlo && heloAccepted && s.End == RE_Complete) continue;
    const TStageKind counted = StageRow(s.Kind).CountsAs;
    if (!first || counted < *first) first = counted;
  }
  return first;
}

}  // namespace

const TStageRecord* FindStage(const TRunEvidence& run, TStageKind kind) {
  for (const TStageRecord& s : run.Stages)
    if (s.Kind == kind) return &s;
  return nullptr;
}

bool AuthDone(const TRunEvidence& run) {
  return std::any_of(run.Stages.begin(), run.Stages.end(),
                     [](const TStageRecord& s) { return s.Kind == SK_Auth && s.Ok; });
}

bool SessionOpened(const TRunEvidence& run) {
  bool greeted = false;
  for (const TStageRecord& s : run.Stages)
    greeted = greeted || ((s.Kind == SK_Ehlo || s.Kind == SK_Helo) && s.Ok);
  const std::optional<TStageKind> first = FirstFailingRecord(run.Stages);
  return greeted && (!first || *first >= SK_Auth);
}

std::optional<TStageKind> FirstFailingStage(const TRunEvidence& run) {
  std::optional<TStageKind> first = FirstFailingRecord(run.Stages);
  if (run.Facts.HasCredentials && SessionOpened(run) && !AuthDone(run) &&
      (!first || SK_Auth < *first))
    first = SK_Auth;
  return first;
}

bool ClientCertificateTurnedDown(const TRunEvidence& run) {
  if (ClientCertificateRefused(run.Client)) return true;
  if (!run.Client.Requested) return false;
  for (std::size_t i = 0; i + 1 < run.Stages.size(); ++i) {
    if (run.Stages[i].Kind != SK_Tls || !run.Stages[i].Ok) continue;
    const TStageRecord& next = run.Stages[i + 1];
    return !next.Answered && (next.End == RE_Closed || next.End == RE_Failed);
  }
  return false;
}

bool StartTlsMissing(const TRunEvidence& run) {
  return std::any_of(run.Stages.begin(), run.Stages.end(),
                     [](const TStageRecord& s) { return s.Kind == SK_StartTls && s.NotSent; });
}

std::optional<TStageKind> FailingStage(const TRunEvidence& run) {
  const std::optional<TStageKind> evidence = FirstFailingStage(run);
  if (run.Ok) return evidence && StageRow(*evidence).FailsAcceptedRun ? evidence : std::nullopt;
  if (evidence) return evidence;
  for (const TReportLine& line : run.Report) {
    if (line.Kind == RK_Failed) return StageRow(line.Stage).CountsAs;
    if (line.Kind == RK_Error) break;
  }
  return SK_Other;
}

const TStageRecord* FailingRecord(const TRunEvidence& run) {
  const std::optional<TStageKind> failing = FailingStage(run);
  if (!failing) return nullptr;
  for (const TStageRecord& s : run.Stages)
    if (!s.Ok && StageRow(s.Kind).CountsAs == *failing) return &s;
  return nullptr;
}

}  // namespace qvx
