// The --metrics file: the families and samples of a run, label values escaped, one family block
// for many accounts, the record an --each child hands back, the atomic write, and promtool's
// reading of it all.

#include "diag/metrics.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvx::test {
namespace {

// A run whose mail was found in junk after 1250 ms: the text must show 0 for the folder inbox, 1
// for junk, and a delay of 1.25 seconds.
TArrivalRun FoundInJunk() {
  TArrivalRun run;
  TArrivalReport report;
  report.Check.Made = true;
  report.Check.Find.FoundIn = FI_Junk;
  report.Check.DelayMs = 1250;
  run.Arrival = report;
  return run;
}

TEST(Metrics, SamplesOfManyAccountsInOneText) {
  const TArrivalRun junk = FoundInJunk();
  // Exit status 14 gives two samples: success 0, since only status 0 counts as passed, and the
  // exit code as it stands.
  std::vector<TMetricSample> samples =
      RunMetrics({"jana@mx.example:587", nullptr, &junk, 14, 2.5, 1715076001});
  // No arrival run here (null), so the arrival families carry no sample of this account. Its name
  // holds quotes, a backslash and a line break, each of which needs a backslash escape inside a
  // label value; a raw line break would split the sample line.
  const std::vector<TMetricSample> second =
      RunMetrics({"a \"quoted\\\" name\nwith a break", nullptr, nullptr, 0, 0.25, 1715076001});
  // The list now holds all samples of the first account before those of the second, yet a family
  // may have only one TYPE and HELP block: MetricsText has to group by family.
  samples.insert(samples.end(), second.begin(), second.end());
  const std::string text = MetricsText(samples);
  EXPECT_EQ(text,
            "# TYPE quenvarox_check_success gauge\n"
            "# HELP quenvarox_check_success 1 when the check passed (exit status 0), else 0\n"
            "quenvarox_check_success{account=\"jana@mx.example:587\"} 0\n"
            "quenvarox_check_success{account=\"a \\\"quoted\\\\\\\" name\\nwith a break\"} 1\n"
            "# TYPE quenvarox_check_exit_code gauge\n"
            "# HELP quenvarox_check_exit_code the exit status of the check (one per first "
            "failing stage)\n"
            "quenvarox_check_exit_code{account=\"jana@mx.example:587\"} 14\n"
            "quenvarox_check_exit_code{account=\"a \\\"quoted\\\\\\\" name\\nwith a break\"} 0\n"
            "# TYPE quenvarox_run_duration_seconds gauge\n"
            "# UNIT quenvarox_run_duration_seconds seconds\n"
            "# HELP quenvarox_run_duration_seconds the whole run, the arrival check included\n"
            "quenvarox_run_duration_seconds{account=\"jana@mx.example:587\"} 2.5\n"
            "quenvarox_run_duration_seconds{account=\"a \\\"quoted\\\\\\\" name\\nwith a "
            "break\"} 0.25\n"
            "# TYPE quenvarox_arrival_found gauge\n"
            "# HELP quenvarox_arrival_found 1 when the test mail was found in the mailbox, in "
            "the folder named\n"
            "quenvarox_arrival_found{account=\"jana@mx.example:587\",folder=\"inbox\"} 0\n"
            "quenvarox_arrival_found{account=\"jana@mx.example:587\",folder=\"junk\"} 1\n"
            "# TYPE quenvarox_arrival_delay_seconds gauge\n"
            "# UNIT quenvarox_arrival_delay_seconds seconds\n"
            "# HELP quenvarox_arrival_delay_seconds from the reply to DATA until the mail was "
            "seen in the mailbox\n"
            "quenvarox_arrival_delay_seconds{account=\"jana@mx.example:587\"} 1.25\n"
            "# TYPE quenvarox_last_run_timestamp_seconds gauge\n"
            "# UNIT quenvarox_last_run_timestamp_seconds seconds\n"
            "# HELP quenvarox_last_run_timestamp_seconds when the check ran (Unix time)\n"
            "quenvarox_last_run_timestamp_seconds{account=\"jana@mx.example:587\"} 1715076001\n"
            "quenvarox_last_run_timestamp_seconds{account=\"a \\\"quoted\\\\\\\" name\\nwith a "
            "break\"} 1715076001\n"
            "# EOF\n");

  // What a child hands back reads the same.
  std::vector<TMetricSample> back;
  // The second name's line break must survive records that end in a line break themselves. The
  // comparison is on the rendered text, so a field that doesn't show there isn't covered.
  ASSERT_TRUE(DecodeMetricSamples(EncodeMetricSamples(samples), back));
  EXPECT_EQ(MetricsText(back), text);
  // Refused one by one: a first field that is no number, a record without its closing line break,
  // the number 99, a value that is no number, and a tab too many.
  for (const char* bad : {"x\t1\ta\n", "1\t1\ta", "99\t1\ta\n", "1\tone\ta\n", "1\t1\ta\tb\n"})
    EXPECT_FALSE(DecodeMetricSamples(bad, back)) << bad;

  TTempDir dir("qvx-metrics");
  const std::string path = dir.File("quenvarox.prom");
  WriteFile(path, "old");
  // An empty string means success, any other is the error. The old content must be gone, not
  // appended to.
  ASSERT_EQ(WriteMetricsFile(path, text), "");
  EXPECT_EQ(ReadFile(path), text);
  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.Path().c_str())) {
    // Hidden names longer than two characters are kept, so a temporary file with a leading dot
    // counts as a leftover too.
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& n : names)
    EXPECT_TRUE(n == "." || n == ".." || n == "quenvarox.prom") << n;
  EXPECT_NE(WriteMetricsFile(dir.File("no/such/folder.prom"), text), "");

  // Stays last: GTEST_SKIP returns from the test, and anything below it would not run without
  // promtool.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool (package prometheus) is not installed";
  EXPECT_EQ(std::system(("promtool check metrics < " + path + " 2>&1").c_str()), 0) << text;
}

}  // namespace
}  // namespace qvx::test
