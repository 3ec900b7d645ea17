#include "cli/each.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cli/interrupt.h"
#include "cli/option_table.h"
#include "codec/deadline.h"
#include "codec/safe_text.h"
#include "diag/json_writer.h"
#include "diag/metrics.h"
#include "diag/monitoring.h"

namespace qvx::cli {

namespace {

// How long the children have to end their runs after a signal was passed on to them; then they
// are killed.
constexpr std::int32_t kChildGraceMs = 500;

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
      throw std::runtime_error(std::string(OptionName(CO_Each)) +
                               ": no pipe for an account's output");
    }
  }
  // What is still buffered here would otherwise be written by the child too.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (auto& p : pipes) {
      ::close(p[0]);
      ::close(p[1]);
    }
    throw std::runtime_error(std::string(OptionName(CO_Each)) +
                             ": cannot start a process for an account");
  }
  if (pid == 0) {
    // No child outlives the run: the kernel ends it when the parent dies, however it died (a
    // parent gone before this call was made is seen at once).
    TInterruptScope::ForgetInChild();
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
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
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  TChild child;
  child.Pid = pid;
  child.Index = index;
  for (int i = 0; i < 3; ++i) {
    ::close(pipes[i][1]);
    child.Fds[i] = pipes[i][0];
  }
  return child;
}

// All of `text` to `fd`, as far as it takes it.
void WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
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

TChildRun RunInChildren(std::size_t count, std::size_t jobs,
                        const std::function<int(std::size_t, int)>& job) {
  TChildRun run;
  std::vector<TChildResult>& results = run.Results;
  results.resize(count);
  std::vector<TChild> running;
  std::size_t next = 0;
  if (jobs == 0) jobs = 1;
  const TInterruptScope interrupt(nullptr, false);
  TDeadline grace;  // after a signal: until the children are killed
  bool killed = false;
  while ((next < count && run.Signal == 0) || !running.empty()) {
    while (run.Signal == 0 && next < count && running.size() < jobs)
      running.push_back(Start(next++, job));
    // Every open pipe of every running child: a child blocked on a full pipe must be drained.
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, int>> owners;
    for (std::size_t c = 0; c < running.size(); ++c) {
      for (int i = 0; i < 3; ++i) {
        if (running[c].Fds[i] < 0) continue;
        fds.push_back({running[c].Fds[i], POLLIN, 0});
        owners.emplace_back(c, i);
      }
    }
    const std::size_t pipes = fds.size();
    if (interrupt.WakeFd() >= 0) fds.push_back({interrupt.WakeFd(), POLLIN, 0});
    if (pipes > 0) {
      const int ready = ::poll(fds.data(), fds.size(), killed ? -1 : grace.Left());
      if (ready < 0 && errno != EINTR)
        throw std::runtime_error(std::string(OptionName(CO_Each)) + ": poll failed");
      if (fds.size() > pipes && fds[pipes].revents != 0) {
        char drained[64];
        while (::read(fds[pipes].fd, drained, sizeof drained) > 0) {
        }
      }
      // SIGTERM, SIGINT and SIGHUP are passed on, so each child ends its run at once as a single
      // run would; one that has not ended within the grace is killed.
      if (run.Signal == 0 && TInterruptScope::Signal() != 0) {
        run.Signal = TInterruptScope::Signal();
        for (const TChild& child : running) ::kill(child.Pid, run.Signal);
        grace = TDeadline(kChildGraceMs);
      }
      if (run.Signal != 0 && !killed && grace.Passed()) {
        for (const TChild& child : running) ::kill(child.Pid, SIGKILL);
        killed = true;
      }
      for (std::size_t f = 0; ready > 0 && f < pipes; ++f) {
        if (fds[f].revents == 0) continue;
        TChild& child = running[owners[f].first];
        TChildResult& result = results[child.Index];
        std::string* sinks[3] = {&result.Out, &result.Err, &result.Record};
        char buf[8192];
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
  return run;
}

TEachAccount ReadEachAccount(const std::string& file, const TChildResult& child) {
  TEachAccount account;
  account.File = file;
  account.Out = child.Out;
  account.Err = child.Err;
  if (std::optional<TAccountOutcome> outcome = DecodeOutcome(child.Record)) {
    account.Outcome = std::move(*outcome);
    account.Reported = true;
    return account;
  }
  // The child ended before it could tell its outcome (a signal, say).
  account.Outcome.ExitCode = child.Status == 0 ? 1 : child.Status;
  account.Outcome.FailingStage = "other";
  account.Outcome.Monitoring = MonitoringUnknown(file + ": the check ended without a result");
  return account;
}

int WriteEachReport(const TCliOptions& opts, const std::vector<TEachAccount>& accounts,
                    std::ostream& out, std::ostream& err, int signal) {
  // Each account's standard error (warnings, transcript) under its own heading; the child made
  // its own output safe, the file name is the parent's to.
  for (const TEachAccount& a : accounts)
    if (!a.Err.empty()) err << "=== " << TerminalSafe(a.File) << " ===\n" << a.Err;
  err.flush();

  if (opts.Monitoring) {
    // An interrupted run checked nothing for certain.
    TMonitoringState worst = signal != 0 ? MS_Unknown : MS_Ok;
    std::string notOk;
    std::size_t counts[4] = {};
    for (const TEachAccount& a : accounts) {
      const TMonitoringState state = a.Outcome.Monitoring.State;
      if (signal == 0) worst = WorseState(worst, state);
      ++counts[state];
      if (state != MS_Ok) {
        notOk += (notOk.empty() ? "" : ", ") + FieldSafe(a.File) + " " + MonitoringStateName(state);
      }
    }
    out << "SMTP " << MonitoringStateName(worst) << " - "
        << (signal != 0 ? "interrupted by " + SignalName(signal) + ": " : "") << counts[MS_Ok]
        << " of " << accounts.size() << " accounts OK" << (notOk.empty() ? "" : ", not: " + notOk)
        << " | accounts=" << accounts.size() << " ok=" << counts[MS_Ok]
        << " warning=" << counts[MS_Warning] << " critical=" << counts[MS_Critical]
        << " unknown=" << counts[MS_Unknown] << '\n';
    for (const TEachAccount& a : accounts) {
      const std::string& line = a.Outcome.Monitoring.Line;
      out << FieldSafe(a.File) << ": " << line.substr(0, line.find(" | ")) << '\n';
    }
    out.flush();
    return worst;
  }

  int rc = kCliAccepted;
  for (const TEachAccount& a : accounts)
    if (a.Outcome.ExitCode != kCliAccepted) {
      rc = a.Outcome.ExitCode;
      break;
    }
  if (signal != 0) rc = 128 + signal;
  if (opts.Json) {
    out << "[";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const TEachAccount& a = accounts[i];
      std::string doc = a.Out;
      while (!doc.empty() && (doc.back() == '\n' || doc.back() == ' ')) doc.pop_back();
      if (doc.empty()) {
        // No document (a usage error of its own): the account is still in the array.
        TJsonWriter json;
        json.BeginObject();
        json.Field("settings", a.File);
        json.Key("verdict").BeginObject();
        json.Field("ok", false).Field("exit_code", a.Outcome.ExitCode);
        json.EndObject();
        json.EndObject();
        doc = json.Text();
        while (!doc.empty() && doc.back() == '\n') doc.pop_back();
      }
      out << (i == 0 ? "\n" : ",\n") << doc;
    }
    out << "\n]\n";
    out.flush();
    return rc;
  }

  for (const TEachAccount& a : accounts) {
    const TAccountOutcome& o = a.Outcome;
    const std::string target = o.Host.empty() && o.Port.empty() ? "-" : o.Host + ":" + o.Port;
    const std::string verdict =
        o.ExitCode == kCliAccepted ? "passed" : "failed (exit " + std::to_string(o.ExitCode) + ")";
    out << TerminalSafe(a.File) << "  " << TerminalSafe(target) << "  " << verdict << "  "
        << (o.FailingStage.empty() ? "-" : o.FailingStage) << "  "
        << (a.Reported ? SecondsText(o.Seconds) + " s" : "-") << '\n';
  }
  for (const TEachAccount& a : accounts) {
    if (a.Outcome.ExitCode == kCliAccepted) continue;
    out << "\n=== " << TerminalSafe(a.File) << " ===\n" << a.Out;
  }
  out.flush();
  return rc;
}

int RunEach(const TCliOptions& opts, TCliSecrets& secrets, std::ostream& out, std::ostream& err) {
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  const std::size_t jobs = opts.Jobs ? static_cast<std::size_t>(*opts.Jobs) : std::min(cores, 8u);
  const TChildRun run = RunInChildren(opts.Each.size(), jobs, [&](std::size_t index, int recordFd) {
    const TAccountOutcome outcome =
        RunAccount(opts, secrets, opts.Each[index], true, std::cout, std::cerr);
    // This process's copies of the secrets go before it ends (the parent wipes its own).
    secrets.Wipe();
    WriteAll(recordFd, EncodeOutcome(outcome));
    return outcome.ExitCode;
  });
  std::vector<TEachAccount> accounts;
  for (std::size_t i = 0; i < run.Results.size(); ++i) {
    accounts.push_back(ReadEachAccount(opts.Each[i], run.Results[i]));
    if (run.Signal != 0 && run.Results[i].Status < 0) {
      TAccountOutcome& never = accounts.back().Outcome;
      never.ExitCode = 128 + run.Signal;
      never.Monitoring = MonitoringUnknown(opts.Each[i] + ": not checked: the run was interrupted");
    }
  }
  if (opts.Metrics) WriteEachMetrics(*opts.Metrics, accounts, err);
  return WriteEachReport(opts, accounts, out, err, run.Signal);
}

void WriteEachMetrics(const std::string& path, const std::vector<TEachAccount>& accounts,
                      std::ostream& err) {
  std::vector<TMetricSample> all;
  for (const TEachAccount& a : accounts) {
    std::vector<TMetricSample> samples;
    // A child that told nothing (or nothing readable) still shows, by its file, as failed.
    if (!a.Reported || !DecodeMetricSamples(a.Outcome.Metrics, samples) || samples.empty())
      samples = RunMetrics(
          {a.File, nullptr, nullptr, a.Outcome.ExitCode, a.Outcome.Seconds, std::time(nullptr)});
    all.insert(all.end(), samples.begin(), samples.end());
  }
  if (const std::string why = WriteMetricsFile(path, MetricsText(all)); !why.empty())
    Warn(err, std::string(OptionName(CO_Metrics)) + ": " + why);
}

}  // namespace qvx::cli
