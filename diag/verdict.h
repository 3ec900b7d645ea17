#pragma once

// The verdicts on a watched run: which stage failed, whether the login and the session came
// about, what became of STARTTLS and the client certificate. They read only the evidence below,
// so a new exit-status rule is made here and nowhere else.

#include <optional>
#include <vector>

#include "diag/cert_card.h"
#include "diag/observer.h"
#include "diag/report.h"

namespace qvx {

// What the verdicts read of a run: its stage records, the settings it was made with, what became
// of this side's certificate, and the outcome the session runner wrote. It refers to them and
// lives no longer than they do.
struct TRunEvidence {
  // Not explicit: every verdict takes a watched run as it stands (FailingStage(observer)).
  TRunEvidence(const TDeliveryObserver& run)
      : TRunEvidence(run.Stages(), run.Facts(), run.Certificate().Client, run.Ok(), run.Report()) {}
  TRunEvidence(const TStageRecords& stages, const TRunFacts& facts,
               const TClientCertificate& client, bool ok, const std::vector<TReportLine>& report)
      : Stages(stages), Facts(facts), Client(client), Ok(ok), Report(report) {}

  const TStageRecords& Stages;
  const TRunFacts& Facts;
  const TClientCertificate& Client;
  bool Ok;
  const std::vector<TReportLine>& Report;
};

// The first record of `kind`, or null.
const TStageRecord* FindStage(const TRunEvidence& run, TStageKind kind);
// An AUTH exchange was accepted.
bool AuthDone(const TRunEvidence& run);
// EHLO or HELO was accepted and TLS, when it was tried, came up: the session got as far as AUTH.
bool SessionOpened(const TRunEvidence& run);
// The first stage whose evidence shows a failure, in protocol order, as the stage it counts as
// (HELO as EHLO, the message as DATA, RSET as QUIT); none when none did. AUTH fails when
// credentials were given, the session opened and no exchange was accepted (none offered
// included); an EHLO refusal does not count when HELO was then accepted (a cut EHLO reply
// does); a reply that did not arrive whole fails its stage, whatever its first line said.
std::optional<TStageKind> FirstFailingStage(const TRunEvidence& run);
// The server turned this side's certificate down (or the lack of one): an alert that says so,
// or, after it had asked for one, a connection closed right after the handshake before its
// first reply (how a server that drops the connection without an alert refuses it).
bool ClientCertificateTurnedDown(const TRunEvidence& run);
// STARTTLS was asked for and the server did not offer it (or HELO only): the client sent no
// credentials then, and without any the mail went in clear.
bool StartTlsMissing(const TRunEvidence& run);
// The stage a failed run (Ok false) is blamed on: FirstFailingStage, else the stage of the
// report's first failure line, else SK_Other. For a run that succeeded, the first failing stage
// only when its row fails even an accepted run (StageRow(...).FailsAcceptedRun: the missing
// STARTTLS, the login that never succeeded); else none. StageExitCode turns it into the exit
// status.
std::optional<TStageKind> FailingStage(const TRunEvidence& run);
// The record the run's failure is put down to: the first refused record of FailingStage; null
// when none failed or no record of that stage did.
const TStageRecord* FailingRecord(const TRunEvidence& run);

}  // namespace qvx
