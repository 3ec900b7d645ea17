#pragma once

// The figures of a run for Prometheus: gauges in the OpenMetrics text format (which the
// Prometheus text parsers of a node exporter's text-file collector and of promtool read too),
// labelled with the account, so that runs on many machines feed one server.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "diag/arrival.h"
#include "diag/observer.h"

namespace qvx {

// The gauge families, in the order the file lists them.
enum TMetricFamily {
  MF_Success,         // quenvarox_check_success: 1 when the check passed (exit status 0)
  MF_ExitCode,        // quenvarox_check_exit_code
  MF_RunSeconds,      // quenvarox_run_duration_seconds
  MF_StageSeconds,    // quenvarox_stage_duration_seconds{stage}
  MF_CertSeconds,     // quenvarox_certificate_expiry_seconds: left until its notAfter
  MF_Arrived,         // quenvarox_arrival_found{folder}: 1 when found, in inbox or junk
  MF_ArrivalSeconds,  // quenvarox_arrival_delay_seconds
  MF_LastRun,         // quenvarox_last_run_timestamp_seconds
  kMetricFamilyCount
};

struct TMetricSample {
  TMetricFamily Family = MF_Success;
  // The labels after "account" (which every sample has first), in order.
  std::vector<std::pair<std::string, std::string>> Labels;
  double Value = 0;
  std::string Account;
};

// What a run's figures are made of.
struct TMetricsRun {
  std::string Account;  // "user@host:port" (the user left out when none)
  const TDeliveryObserver* Observer = nullptr;
  const TArrivalRun* Arrival = nullptr;
  int ExitCode = 0;
  double Seconds = 0;
  std::time_t Now = 0;
};

std::vector<TMetricSample> RunMetrics(const TMetricsRun& run);

// The samples of every account as one OpenMetrics text: per family its TYPE, UNIT and HELP lines
// and its samples (families with none left out), then "# EOF". Label values escaped (\\, \",
// \n).
std::string MetricsText(const std::vector<TMetricSample>& samples);

// The samples as one line of text for an --each child's record, and back (false when it is
// not one).
std::string EncodeMetricSamples(const std::vector<TMetricSample>& samples);
bool DecodeMetricSamples(const std::string& text, std::vector<TMetricSample>& samples);

// Writes `text` to `path` atomically: a temporary file beside it, flushed to disk, then renamed
// over it, so a collector reading the folder never sees half a file. Empty when written, else
// why not.
std::string WriteMetricsFile(const std::string& path, const std::string& text);

}  // namespace qvx
