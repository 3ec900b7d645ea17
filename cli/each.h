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
#include <string>
#include <vector>

namespace qvx::cli {

struct TChildResult {
  std::string Out;     // what the child wrote to standard output
  std::string Err;     // ... and to standard error
  std::string Record;  // what it wrote to its record descriptor
  int Status = -1;     // its exit status; 128 + signal when a signal ended it
};

// Calls job(index, recordFd) in a fresh child process for each index below count, with the
// child's standard output and error going to pipes of their own (standard input: /dev/null);
// the child ends with the job's return value. Results in index order. The caller's buffered
// output is flushed before each child starts.
std::vector<TChildResult> RunInChildren(std::size_t count, std::size_t jobs,
                                        const std::function<int(std::size_t, int)>& job);

// Length-prefixed fields for the record: "<length>:<bytes>" each.
void AppendField(std::string& record, const std::string& field);
// The fields back; false when the record is cut or malformed.
bool SplitFields(const std::string& record, std::vector<std::string>& fields);

}  // namespace qvx::cli
