#pragma once

// One account's check, as quenvarox-cli makes it for the settings file it is given (and each
// --each child for its file), in four steps: load the account, apply the session options, run,
// write the output in the chosen mode. RunAccount takes them in turn.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "app/testrun.h"
#include "cli/options.h"
#include "diag/arrival.h"
#include "diag/hints.h"
#include "diag/monitoring.h"
#include "dispatch/zvr_network.h"
#include "smtp/session_trace.h"

namespace qvx {
class TSMTPSend;
class TDeliveryObserver;
}  // namespace qvx

namespace qvx::cli {

// What one account's check ends with, beyond what it wrote. An --each child hands it back as a
// record (EncodeOutcome, DecodeOutcome).
struct TAccountOutcome {
  int ExitCode = kCliUsage;
  std::string Host;
  std::string Port;
  std::string FailingStage;  // the first failing stage's name; empty when none
  double Seconds = 0;
  TMonitoringStatus Monitoring;
  std::string Metrics;  // an --each child's figures for --metrics (EncodeMetricSamples)
};

std::string EncodeOutcome(const TAccountOutcome& outcome);
// The outcome back; none when the record is cut or malformed.
std::optional<TAccountOutcome> DecodeOutcome(const std::string& record);
// The time as the summary shows it ("0.412").
std::string SecondsText(double seconds);

// "quenvarox-cli: " + message, a line on `err`.
void Warn(std::ostream& err, std::string_view message);

// --version: the program, its version and the TLS library loaded at start (or why none was).
std::string VersionText();

// The command line's words for what a hint advises.
THintActions CliHintActions();

// Step 1: the settings file at `settingsPath` (`named`: given on the command line, so it must
// exist) with the command line over it: the field overrides, the SMTP password from standard
// input (or --password-command), --server and the TLS flags. A clear password in the file is
// sealed first, as the file is attached. Warnings go to `err`. Returns why the account cannot be
// checked (MissingForLevel included); empty when it can.
std::string LoadAccount(const TCliOptions& opts, const TCliSecrets& secrets,
                        const std::string& settingsPath, bool named, TSettingsValues& fields,
                        std::ostream& err);

// What the run at the options' level (a full run without --stop-after) lacks, as a usage error
// naming the option to give; empty when nothing. Every run needs a host; a mail and the rcpt
// probe a sender and a recipient; a login (auth, rcpt, a mail) with a user name its password or
// token; the auth probe credentials of some kind; the tls probe a TLS mode.
std::string MissingForLevel(const TCliOptions& opts, const TCliSecrets& secrets,
                            const TSettingsValues& fields);
// An empty port set by the mode: 465 for TLS from the first byte, 587 for STARTTLS, else 25.
// Returns the transcript's note saying so; empty when a port was given.
std::string FillDefaultPort(TSettingsValues& fields);

// Step 2: the options' proxy, time-outs, TLS settings and EHLO name on the run's client, and
// `progress` as its trace (null: none).
void ApplySessionOptions(const TCliOptions& opts, const TCliSecrets& secrets, TSmtpTrace* progress,
                         TSMTPSend& smtp);
// ... as the run's Configure hook, with the token to log in with. `opts` and `secrets` are
// referred to, not copied: they must outlive the run.
TDeliveryOptions SessionOptions(const TCliOptions& opts, const TCliSecrets& secrets,
                                TSmtpTrace* progress);

// Step 3: the probe (--stop-after) or the test mail, and the exit status a composed run ends
// with: the first failing stage's, and never 0 for a failed run.
TTestRunOutcome RunAccountSession(const TCliOptions& opts, const TSettingsValues& fields,
                                  const std::string& settingsPath,
                                  const TDeliveryOptions& delivery);
int SessionExitCode(const TTestRunOutcome& outcome, const TDeliveryObserver& observer);

// The limit of the whole run in ms, from the account's start to its report: --max-time, with
// --monitoring 30 s when not given (a monitoring system gives its check a total time); none
// otherwise.
std::optional<std::int32_t> RunLimitMs(const TCliOptions& opts);

// Step 4: what standard output holds, by the options.
enum TOutputMode { OM_Pane, OM_Json, OM_Monitoring };
TOutputMode ChosenOutputMode(const TCliOptions& opts);

struct TAccountRun {
  const TSettingsValues& Fields;
  const std::string& SettingsPath;
  const TTestRunOutcome& Outcome;
  const TDeliveryObserver& Observer;
  int Signal = 0;  // the signal that ended the run early (SIGTERM ...); 0: none
  const TArrivalRun* Arrival = nullptr;  // the checks after the session; null: none asked for
};
// The transcript and hints on `err` as asked for, then the pane lines (with the server summary
// after an ehlo or tls probe), the JSON document or the monitoring line on `out`; a run that
// could not be composed ends with its error. Fills in result's monitoring status (and its exit
// status when nothing was composed). Outside text is made safe for a terminal here (the JSON
// document escapes it instead). A run a signal ended says so instead of its hints, its pane
// says "Cancelled" as the window's does, and it exits with 128 + the signal (monitoring:
// UNKNOWN).
void WriteAccountOutput(const TCliOptions& opts, const TAccountRun& run, TAccountOutcome& result,
                        std::ostream& out, std::ostream& err);

// The four steps for the account at `settingsPath`; usage errors of the account end it with
// exit status 2. The run ends within --max-time of its start (with --monitoring 30 s when not
// given), and SIGINT, SIGTERM and SIGHUP end it at once (TInterruptScope).
TAccountOutcome RunAccount(const TCliOptions& opts, const TCliSecrets& secrets,
                           const std::string& settingsPath, bool named, std::ostream& out,
                           std::ostream& err);

}  // namespace qvx::cli
