/*
 * Runs a job in forked child processes and gathers what each writes through three pipes: output,
 * error and record. The parent loop starts children up to the limit, polls their open pipes,
 * appends what arrives to the matching result, and reaps a child once its three pipes are closed.
 * A job can build its record with AppendField, and the parent side takes it apart with
 * SplitFields.
 */
#include "cli/each.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace qvx::cli {

namespace {

struct TChild {
  pid_t Pid = -1;
  int Fds[3] = {-1, -1, -1};  // out, err, record: the parent's read ends
  std::size_t Index = 0;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

TChild Start(std::size_t index, const std::function<int(std::size_t, int)>& job) {
  int pipes[3][2];
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(pipes[i], O_CLOEXEC) != 0) {
      for (int j = 0; j < i; ++j) {
        ::close(pipes[j][0]);
        ::close(pipes[j][1]);
      }
      throw std::runtime_error("--each: no pipe for an account's output");
    }
  }
  // What is still buffered here would otherwise be written by the child too.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (auto& p : pipes) {
      ::close(p[0]);
      ::close(p[1]);
    }
    throw std::runtime_error("--each: cannot start a process for an account");
  }
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(pipes[0][1], STDOUT_FILENO);
    ::dup2(pipes[1][1], STDERR_FILENO);
    for (auto& p : pipes) ::close(p[0]);
    int rc = 1;
    try {
      rc = job(index, pipes[2][1]);
    } catch (...) {
      rc = 1;
    }
    // _exit skips the stream flushes and exit handlers of a normal exit, which would act on state
    // copied from the parent, so the child's buffered output is flushed by hand.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  TChild child;
  child.Pid = pid;
  child.Index = index;
  // A pipe reports end of file only when no process holds its write end. The parent gives up its
  // copies here; otherwise RunInChildren would wait forever for the end.
  for (int i = 0; i < 3; ++i) {
    ::close(pipes[i][1]);
    child.Fds[i] = pipes[i][0];
  }
  return child;
}

// A child that exits with 3 gives 3, one ended by signal 9 gives 137, and a failed wait gives -1.
int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::vector<TChildResult> RunInChildren(std::size_t count, std::size_t jobs,
                                        const std::function<int(std::size_t, int)>& job) {
  std::vector<TChildResult> results(count);
  std::vector<TChild> running;
  std::size_t next = 0;
  // With a limit of 0 no child would start and the loop below would never end.
  if (jobs == 0) jobs = 1;
  while (next < count || !running.empty()) {
    while (next < count && running.size() < jobs) running.push_back(Start(next++, job));
    // Every open pipe of every running child: a child blocked on a full pipe must be drained.
    std::vector<pollfd> fds;
    // owners[f] tells which child and pipe fds[f] stands for. Both lists are rebuilt each round
    // because reaping shifts positions in running.
    std::vector<std::pair<std::size_t, int>> owners;
    for (std::size_t c = 0; c < running.size(); ++c) {
      for (int i = 0; i < 3; ++i) {
        if (running[c].Fds[i] < 0) continue;
        fds.push_back({running[c].Fds[i], POLLIN, 0});
        owners.emplace_back(c, i);
      }
    }
    if (!fds.empty()) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno != EINTR) throw std::runtime_error("--each: poll failed");
      for (std::size_t f = 0; ready > 0 && f < fds.size(); ++f) {
        if (fds[f].revents == 0) continue;
        TChild& child = running[owners[f].first];
        TChildResult& result = results[child.Index];
        std::string* sinks[3] = {&result.Out, &result.Err, &result.Record};
        char buf[8192];
        // A hang-up also sets revents while data may remain in the pipe, so it is closed only when
        // read returns 0 or fails with something other than EINTR.
        const ssize_t n = ::read(fds[f].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[owners[f].second]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          CloseFd(child.Fds[owners[f].second]);
        }
      }
    }
    // A child whose pipes are all closed has ended (or closed them itself): reap it.
    for (std::size_t c = 0; c < running.size();) {
      TChild& child = running[c];
      if (child.Fds[0] < 0 && child.Fds[1] < 0 && child.Fds[2] < 0) {
        results[child.Index].Status = WaitStatus(child.Pid);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(c));
      } else {
        ++c;
      }
    }
  }
  return results;
}

void AppendField(std::string& record, const std::string& field) {
  record += std::to_string(field.size());
  record += ':';
  record += field;
}

// "2:ok0:" yields "ok" and an empty field; "3:ok" is refused because only two bytes follow the
// colon. An empty record, or one cut exactly between fields, returns true, so the caller must also
// check the number of fields.
bool SplitFields(const std::string& record, std::vector<std::string>& fields) {
  fields.clear();
  std::size_t pos = 0;
  while (pos < record.size()) {
    const std::size_t colon = record.find(':', pos);
    if (colon == std::string::npos || colon == pos || colon - pos > 9) return false;
    std::size_t length = 0;
    for (std::size_t i = pos; i < colon; ++i) {
      if (record[i] < '0' || record[i] > '9') return false;
      length = length * 10 + static_cast<std::size_t>(record[i] - '0');
    }
    if (record.size() - colon - 1 < length) return false;
    fields.push_back(record.substr(colon + 1, length));
    pos = colon + 1 + length;
  }
  return true;
}

}  // namespace qvx::cli
