// quenvarox-cli --monitoring: one status line with performance data and the monitoring exit
// status, against real TLS servers whose certificates (made at test time) expire in 3, 20 and
// 400 days, and for failed runs, slow runs and usage errors.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

// Runs the program with --monitoring and matches its single output line and exit status against a
// pattern for each case. The first test starts a TLS server with a certificate of chosen lifetime
// for each row and varies days and time limits; the second needs no server and covers a refused
// connection and wrong usage. Exit statuses 0, 1, 2 and 3 go with OK, WARNING, CRITICAL and
// UNKNOWN.
TCliOutcome RunCli(const std::vector<std::string>& args) {
  return RunCliProgram(QVX_CLI_PATH, args);
}

// Makes a certificate valid for the given days and sets the server to speak TLS from the first
// byte, which the --tls argument of the test relies on.
SmtpdHarness::Options TlsServer(int days) {
  const TCertFiles cert = ServerCertValidFor(days);
  SmtpdHarness::Options options;
  options.TlsCert = cert.Cert;
  options.TlsKey = cert.Key;
  options.ImplicitTls = true;
  return options;
}

// The limits are 30 and 7 days for all rows: 400 days is OK, 20 falls below 30 and warns, 3 falls
// below 7 and is critical. The time rows keep 400 days, so that only the run's duration can change
// the state.
TEST(CliMonitoring, CertificateDaysAndTimesDecideTheState) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  struct TCase {
    const char* name;
    int days;
    std::vector<std::string> extra;
    int exit;
    // Two day counts are accepted, such as 399 or 400, because part of a day has passed since the
    // certificate was made.
    std::string state;  // the line's pattern after "SMTP "
  } const cases[] = {
      {"400 days: OK",
       400,
       {},
       0,
       "OK - 127\\.0\\.0\\.1:\\d+: probe up to ehlo passed in \\d+\\.\\d{3} s, certificate expires "
       "in (399|400) days \\| connect=\\d+\\.\\d{3}s;;;0 tls=\\d+\\.\\d{3}s;;;0 "
       "first_reply=\\d+\\.\\d{3}s;;;0 time=\\d+\\.\\d{3}s;;;0 cert_days=(399|400);30;7"},
      {"20 days: WARNING",
       20,
       {},
       1,
       "WARNING - .*certificate expires in (19|20) days \\|.* cert_days=(19|20);30;7"},
      {"3 days: CRITICAL", 3, {}, 2, "CRITICAL - .*certificate expires in [23] days \\|.*"},
      {"a whole delivery, 400 days: OK",
       400,
       {"--stop-after=", "--to", "x@y"},
       0,
       "OK - .*: mail accepted in .*"},
      {"slower than --warn-time",
       400,
       {"--warn-time", "0.001"},
       1,
       "WARNING - .*slower than 0\\.001 s.*time=\\d+\\.\\d{3}s;0\\.001;;0 .*"},
      {"slower than --crit-time",
       400,
       {"--warn-time", "0.001", "--crit-time", "0.002"},
       2,
       "CRITICAL - .*slower than 0\\.002 s.*time=\\d+\\.\\d{3}s;0\\.001;0\\.002;0 .*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpdHarness smtpd(TlsServer(c.days));
    // --stop-after and its level must stay the last two arguments, since the loop below drops them
    // by position.
    std::vector<std::string> args = {"--host",
                                     "127.0.0.1",
                                     "--port",
                                     smtpd.PortText(),
                                     "--tls",
                                     "--ca-file",
                                     TestCerts().CaCert,
                                     "--from",
                                     "a@b",
                                     "--timeout",
                                     "5000",
                                     "--monitoring",
                                     "--cert-warn-days",
                                     "30",
                                     "--cert-crit-days",
                                     "7",
                                     "--stop-after",
                                     "ehlo"};
    for (const std::string& e : c.extra) {
      // "--stop-after=" drops the probe: the run delivers a mail.
      if (e == "--stop-after=") {
        // Cuts the last two elements, so the marker has to come first in a row's extra list; after
        // other options it would remove those instead.
        args.resize(args.size() - 2);
        continue;
      }
      args.push_back(e);
    }
    const TCliOutcome run = RunCli(args);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    ASSERT_EQ(run.Lines().size(), 1u) << run.Out;
    // regex_match has to cover the whole line, so text before or after the pattern fails the test
    // too.
    EXPECT_TRUE(std::regex_match(run.Lines()[0], std::regex("SMTP " + c.state))) << run.Out;
  }
}

TEST(CliMonitoring, FailuresAreCriticalAndUsageErrorsUnknown) {
  struct TCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    // A time that was never measured is written as U, as for connect and first_reply when nobody
    // listens, while the total time is still a number.
    std::string line;  // pattern
  } const cases[] = {
      {"nobody listens",
       {"--host", "127.0.0.1", "--port", "1", "--stop-after", "connect"},
       2,
       "SMTP CRITICAL - 127\\.0\\.0\\.1:1: connect failed: .* \\| connect=U;;;0 first_reply=U;;;0 "
       "time=\\d+\\.\\d{3}s;;;0"},
      {"a bad threshold",
       {"--host", "127.0.0.1", "--cert-warn-days", "soon"},
       3,
       "SMTP UNKNOWN - --cert-warn-days: expected whole days .*"},
      {"--json with it",
       {"--host", "127.0.0.1", "--json"},
       3,
       "SMTP UNKNOWN - --monitoring and --json cannot be used together.*"},
      {"a missing settings file",
       {"--settings", "/nonexistent/qvx.txt"},
       3,
       "SMTP UNKNOWN - --settings: no file .*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--monitoring");
    const TCliOutcome run = RunCli(args);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    // Even a usage error has to yield exactly one line on standard output; the ASSERT also guards
    // the index that follows.
    ASSERT_EQ(run.Lines().size(), 1u) << run.Out;
    EXPECT_TRUE(std::regex_match(run.Lines()[0], std::regex(c.line))) << run.Out;
  }
  // The thresholds mean nothing without the mode.
  const TCliOutcome alone = RunCli({"--host", "127.0.0.1", "--crit-time", "2"});
  // Outside monitoring mode a usage error ends with 2 and is told on standard error, where the
  // same kind of mistake with the mode gives 3.
  EXPECT_EQ(alone.Exit, 2);
  EXPECT_NE(alone.Err.find("need --monitoring"), std::string::npos) << alone.Err;
}

}  // namespace
}  // namespace qvx::test
