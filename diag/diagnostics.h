#pragma once

// The diagnostics of one watched run: the observer (diag/observer.h), the verdicts on it
// (diag/verdict.h), its hints (diag/hints.h) and the two renderings below.

#include <string>
#include <vector>

#include "diag/arrival.h"
#include "diag/hints.h"
#include "diag/observer.h"
#include "diag/stage_table.h"
#include "diag/verdict.h"

namespace qvx {

// What the JSON document says about the run besides the observer's evidence.
struct TDiagnosticsRun {
  std::string Host;
  std::string Port;
  bool AutoTls = false;
  bool FullSsl = false;
  std::string StopAfter;  // empty: a full delivery
  bool Insecure = false;
  int ExitCode = 0;
  std::string Settings;   // the settings file of one account among several; empty: left out
  std::string MessageId;  // the sent mail's, without angle brackets; empty: none composed (null)
  // The signal that ended the run early ("SIGTERM"): the hints are then InterruptedHint's alone.
  std::string Interrupted;
  // --arrival and --dsn: asked for (so the document says what became of them), and what the
  // checks found (null: none ran).
  bool ArrivalAsked = false;
  bool DsnAsked = false;
  const TArrivalRun* Arrival = nullptr;
};

// The version of the document's form (docs/json-report.md): raised whenever a field changes its
// meaning or goes; new fields alone keep it.
inline constexpr int kJsonSchemaVersion = 1;

// "[   0.012] C: EHLO name", one per transcript entry.
std::vector<std::string> TranscriptLines(const TDeliveryObserver& observer);
std::vector<std::string> TranscriptLines(const TTranscript& transcript);

// One JSON document: target, verdict (ok, first failing stage, exit code, report lines), stages
// (masked command, reply code, enhanced code and text, reply lines, duration), TLS summary,
// certificate card, hints and the masked transcript.
std::string DiagnosticsJson(const TDeliveryObserver& observer, const TDiagnosticsRun& run,
                            const THintActions& actions);

// Transcript, certificate card and hints as one text, for the window's details dialog; each
// line made safe (TerminalSafe), so the text holds no control character but its CR LF.
std::string DiagnosticsText(const TDeliveryObserver& observer, const THintActions& actions);

}  // namespace qvx
