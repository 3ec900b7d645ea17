#pragma once

// Runs one job per account in a child process of its own, at most `jobs` at once, and collects
// what each wrote: its standard output, its standard error and a record of its outcome.
//
// Child processes rather than threads. The run was written for one session per process: the
// TLS binding and the character-set converters take locks, but error texts come from
// std::strerror (not promised to be thread-safe), the mail-date month names can be made anew
// while read, the default TLS layer class and the locale are process-wide settings, and the
// report, transcript and JSON go to std::cout / std::cerr. Separate address spaces make it
// impossible, not merely unlikely, for one account's secrets or transcript to reach another
// account's output, and a fault in one account's check ends only that check.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/account.h"
#include "cli/options.h"

namespace qvx::cli {

struct TChildResult {
  std::string Out;     // what the child wrote to standard output
  std::string Err;     // ... and to standard error
  std::string Record;  // what it wrote to its record descriptor
  int Status = -1;     // its exit status; 128 + signal when a signal ended it
};

struct TChildRun {
  std::vector<TChildResult> Results;  // in index order; a child never started has Status -1
  int Signal = 0;                     // the signal that interrupted the run; 0: none
};

// Calls job(index, recordFd) in a fresh child process for each index below count, with the
// child's standard output and error going to pipes of their own (standard input: /dev/null);
// the child ends with the job's return value. The caller's buffered output is flushed before
// each child starts. No child outlives the caller: each asks the kernel for SIGTERM when its
// parent dies (PR_SET_PDEATHSIG), and a SIGTERM, SIGINT or SIGHUP of the caller's is passed on
// to the running children, which have half a second to end (then they are killed); no further
// child starts.
TChildRun RunInChildren(std::size_t count, std::size_t jobs,
                        const std::function<int(std::size_t, int)>& job);

// One --each account as the parent collected it: its file, the outcome its child handed back
// (Reported: a record came; without one the child ended early, a signal say), and its output.
struct TEachAccount {
  std::string File;
  TAccountOutcome Outcome;
  bool Reported = false;
  std::string Out;
  std::string Err;
};

// The account of `file` from what its child left.
TEachAccount ReadEachAccount(const std::string& file, const TChildResult& child);

// The report of an --each run: each account's standard error under its heading on `err`; on
// `out` one summary line per account in the order given and the pane lines of the failed ones,
// or the JSON array of their documents, or (--monitoring) the worst state's line and each
// account's status text (the performance data are the first line's: a "|" in a later line would
// begin more of them). Returns the exit status: the first failing account's, or the worst state;
// for a run `signal` interrupted, 128 + the signal (monitoring: UNKNOWN). File and host names are
// made safe for a terminal, and for the monitoring line.
int WriteEachReport(const TCliOptions& opts, const std::vector<TEachAccount>& accounts,
                    std::ostream& out, std::ostream& err, int signal = 0);

// --metrics with --each: every account's figures in one file (an account whose child told none
// by its file, with its exit status). A failure to write is warned of on `err`.
void WriteEachMetrics(const std::string& path, const std::vector<TEachAccount>& accounts,
                      std::ostream& err);

// --each: every settings file checked in a child process of its own, at most --jobs at once
// (default: the number of cores, at most 8), then the report. The children wipe their copy of
// the secrets before they end.
int RunEach(const TCliOptions& opts, TCliSecrets& secrets, std::ostream& out, std::ostream& err);

}  // namespace qvx::cli
