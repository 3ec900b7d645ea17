#pragma once

// Runs one job per account in a child process of its own, at most `jobs` at once, and collects
// what each wrote: its standard output, its standard error and a record of its outcome.
//
// Child processes rather than threads: the run's code keeps process-wide state that was never
// meant to be shared between concurrent sessions (the TLS library binding loaded on first use,
// the character-set converters, the locale and time-zone calls, the socket layer's hooks), and
// separate address spaces make it impossible for one account's secrets or transcript to reach
// another account's output.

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
