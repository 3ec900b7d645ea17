#pragma once

// One run told as a monitoring system's check expects it: a status line ("SMTP OK - ...",
// "SMTP WARNING - ...", "SMTP CRITICAL - ...", "SMTP UNKNOWN - ...") with performance data
// after "|", and the state as the exit status (0, 1, 2, 3).

#include <ctime>
#include <optional>
#include <string>

#include "diag/arrival.h"
#include "diag/observer.h"

namespace qvx {

enum TMonitoringState { MS_Ok = 0, MS_Warning = 1, MS_Critical = 2, MS_Unknown = 3 };

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* MonitoringStateName(TMonitoringState state);

// Thresholds: a certificate that expires within the days, or a run longer than the seconds,
// turns an OK run into WARNING or CRITICAL. Unset: not checked.
struct TMonitoringLimits {
  std::optional<int> CertWarnDays;
  std::optional<int> CertCritDays;
  std::optional<double> WarnSeconds;
  std::optional<double> CritSeconds;
};

// The timings of one run in seconds (negative: not measured) and the certificate's days left.
struct TMonitoringFigures {
  double Connect = -1;               // the TCP connection (through the proxy, when one is used)
  double Tls = -1;                   // the TLS handshake
  double FirstReply = -1;            // from the connection to the server's greeting
  double Total = 0;                  // the whole run
  std::optional<long> CertDaysLeft;  // whole days until the certificate's "not after"
};

// The figures of a watched run; `now` for the certificate's days.
TMonitoringFigures MonitoringFigures(const TDeliveryObserver& run, double totalSeconds,
                                     std::time_t now);

// What the checks after the session add to the status (MonitoringArrival): CRITICAL when the
// mail did not arrive, WARNING when it landed in the junk folder or an SPF, DKIM or DMARC
// verdict failed, UNKNOWN when a mailbox could not be looked into.
struct TMonitoringArrival {
  TMonitoringState State = MS_Ok;
  std::string Text;                    // "arrived in INBOX after 1.204 s", made safe
  std::optional<double> DelaySeconds;  // the performance data's arrival=
};
TMonitoringArrival MonitoringArrival(const TArrivalRun& run);

struct TMonitoringStatus {
  TMonitoringState State = MS_Unknown;
  std::string Line;  // without a line end
};

// The status of a finished run: CRITICAL when it failed (`failure`: what failed, in words,
// FailureText), else the thresholds decide. `target` is
// "host:port", `what` the run ("mail accepted", "probe up to ehlo passed").
// With `arrival` (a run that was accepted), its state and text join the line and its delay the
// performance data.
TMonitoringStatus MonitoringStatus(const std::string& target, const std::string& what,
                                   const std::string& failure, const TMonitoringFigures& figures,
                                   const TMonitoringLimits& limits,
                                   const TMonitoringArrival* arrival = nullptr);

// What failed in a failed run, in words: "auth failed: 535 5.7.8", "connect failed: Connection
// refused".
std::string FailureText(const TDeliveryObserver& run);

// "SMTP UNKNOWN - <why>": a run that could not be made (a usage error, say).
TMonitoringStatus MonitoringUnknown(const std::string& why);

// The worse of two states: CRITICAL, then UNKNOWN, WARNING, OK.
TMonitoringState WorseState(TMonitoringState a, TMonitoringState b);

}  // namespace qvx
