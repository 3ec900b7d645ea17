#pragma once

// The checks quenvarox-cli makes after an accepted test mail (--arrival, --dsn, --dsn-arrival),
// with the command line's socket settings, and the figures of a run for --metrics.

#include <string>
#include <vector>

#include "app/settings.h"
#include "app/testrun.h"
#include "cli/options.h"
#include "diag/arrival.h"
#include "diag/metrics.h"

namespace qvx {
class TDeliveryObserver;
class TTCPBlockSocket;
}  // namespace qvx

namespace qvx::cli {

// An arrival check or a delivery report was asked for.
bool ArrivalAsked(const TCliOptions& opts);

// The options' proxy, time-outs, CA file and verification on `sock` (what the SMTP and the IMAP
// connections share); `timeoutMs` the client's wait for each reply.
void ApplySocketOptions(const TCliOptions& opts, const TCliSecrets& secrets, TTCPBlockSocket& sock,
                        std::int32_t timeoutMs);

// The checks asked for, after the run `outcome` that `observer` watched: each mailbox looked
// into when the mail was accepted (Skipped says why not otherwise), with the SMTP account's user
// name and password or token unless the URL names another user or --arrival-password-stdin
// gives its own.
TArrivalRun RunArrivalChecks(const TCliOptions& opts, const TCliSecrets& secrets,
                             const TSettingsValues& fields, const TTestRunOutcome& outcome,
                             const TDeliveryObserver& observer);

// The account a run's figures are labelled with: "user@host:port", "host:port" without a user.
std::string MetricsAccount(const TSettingsValues& fields);

}  // namespace qvx::cli
