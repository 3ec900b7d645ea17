// The monitoring status of a finished run: the thresholds at their edges, an expired
// certificate, a failure over everything, and the order of the states when several are joined.

#include "diag/monitoring.h"

#include <gtest/gtest.h>

#include <string>

namespace qvx::test {
namespace {

TEST(MonitoringStatus, ThresholdsAndFailures) {
  // The limits compare differently: days warn when equal to the limit (30 warns, 31 does not),
  // time only when above it (1.0 s is OK, 1.5 s warns).
  TMonitoringLimits limits;
  limits.CertWarnDays = 30;
  limits.CertCritDays = 7;
  limits.WarnSeconds = 1.0;
  limits.CritSeconds = 5.0;
  struct TCase {
    const char* name;
    double total;
    long days;  // -1000: no certificate
    // A failure makes the state critical, however good the figures. Its text is rewritten for the
    // one-line format: control bytes become \x0a and the like, and "|" becomes "/", because the
    // first "|" starts the performance data.
    std::string failure;
    TMonitoringState state;
    // Empty where only the state and the start of the line are checked.
    std::string line;  // the whole line
  } const cases[] = {
      {"all well", 0.25, 400, "", MS_Ok,
       "SMTP OK - mx:465: probe passed in 0.250 s, certificate expires in 400 days | "
       "connect=0.010s;;;0 tls=0.020s;;;0 first_reply=0.030s;;;0 time=0.250s;1.000;5.000;0 "
       "cert_days=400;30;7"},
      {"no certificate: no cert_days", 0.25, -1000, "", MS_Ok,
       "SMTP OK - mx:465: probe passed in 0.250 s | connect=0.010s;;;0 tls=0.020s;;;0 "
       "first_reply=0.030s;;;0 time=0.250s;1.000;5.000;0"},
      {"days equal to the warning limit", 0.25, 30, "", MS_Warning, ""},
      {"days one above it", 0.25, 31, "", MS_Ok, ""},
      {"days equal to the critical limit", 0.25, 7, "", MS_Critical, ""},
      {"expired", 0.25, -2, "", MS_Critical, ""},
      {"time equal to the warning limit is no warning", 1.0, 400, "", MS_Ok, ""},
      {"slower than the warning limit", 1.5, 400, "", MS_Warning, ""},
      {"slower than the critical limit", 6.0, 400, "", MS_Critical, ""},
      {"a failure, with a reply that tries to add a line and a \"|\"", 0.25, 400,
       "auth failed: 535 bad\nSMTP OK | x\x1b]0;T\x07", MS_Critical,
       "SMTP CRITICAL - mx:465: auth failed: 535 bad\\x0aSMTP OK / x\\x1b]0;T\\x07, certificate "
       "expires in 400 days | connect=0.010s;;;0 tls=0.020s;;;0 first_reply=0.030s;;;0 "
       "time=0.250s;1.000;5.000;0 cert_days=400;30;7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMonitoringFigures f;
    f.Connect = 0.01;
    f.Tls = 0.02;
    f.FirstReply = 0.03;
    f.Total = c.total;
    // Left unset for -1000, which must drop both the expiry phrase and cert_days; -2 is a real
    // value and means an expired certificate.
    if (c.days != -1000) f.CertDaysLeft = c.days;
    const TMonitoringStatus status =
        MonitoringStatus("mx:465", "probe passed", c.failure, f, limits);
    EXPECT_EQ(status.State, c.state) << status.Line;
    EXPECT_TRUE(
        status.Line.starts_with(std::string("SMTP ") + MonitoringStateName(c.state) + " - "))
        << status.Line;
    if (!c.line.empty()) {
      EXPECT_EQ(status.Line, c.line);
    }
  }
}

// The order is OK, Warning, Unknown, Critical. Critical and Unknown are tried both ways round, so
// the result can't hang on which argument comes first.
TEST(MonitoringStatus, WorseState) {
  EXPECT_EQ(WorseState(MS_Ok, MS_Warning), MS_Warning);
  EXPECT_EQ(WorseState(MS_Warning, MS_Unknown), MS_Unknown);
  EXPECT_EQ(WorseState(MS_Unknown, MS_Critical), MS_Critical);
  EXPECT_EQ(WorseState(MS_Critical, MS_Unknown), MS_Critical);
}

}  // namespace
}  // namespace qvx::test
