#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iterator>
#include <string>

namespace qvx::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler reads: lock-free atomics only, set while a scope lives.
std::atomic<int> gSignal{0};
std::atomic<TRunCancel*> gCancel{nullptr};
std::atomic<int> gWakeFd{-1};  // the pipe's write end
std::atomic<int> gWakeReadFd{-1};
std::atomic<bool> gRepeatEnds{false};
struct sigaction gBefore[std::size(kSignals)];
bool gHandled[std::size(kSignals)] = {};

void OnSignal(int signal) {
  int none = 0;
  if (!gSignal.compare_exchange_strong(none, signal)) {
    if (gRepeatEnds.load()) {
      std::signal(signal, SIG_DFL);
      std::raise(signal);
    }
    return;
  }
  if (TRunCancel* cancel = gCancel.load()) cancel->CancelFromSignal();
  if (const int fd = gWakeFd.load(); fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
}

}  // namespace

TInterruptScope::TInterruptScope(TRunCancel* cancel, bool repeatEnds) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  gSignal = 0;
  gCancel = cancel;
  gWakeFd = wake_[1];
  gWakeReadFd = wake_[0];
  gRepeatEnds = repeatEnds;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls are fine: the cancel wakes the run's waits itself, and a poll loop has the
  // pipe.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    // A signal ignored from the start stays ignored (nohup, a shell's background job).
    gHandled[i] = ::sigaction(kSignals[i], nullptr, &gBefore[i]) == 0 &&
                  gBefore[i].sa_handler != SIG_IGN &&
                  ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

TInterruptScope::~TInterruptScope() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (gHandled[i]) ::sigaction(kSignals[i], &gBefore[i], nullptr);
  gCancel = nullptr;
  gWakeFd = -1;
  gWakeReadFd = -1;
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

int TInterruptScope::Signal() {
  return gSignal.load();
}

void TInterruptScope::ForgetInChild() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    if (gHandled[i]) ::sigaction(kSignals[i], &gBefore[i], nullptr);
  gSignal = 0;
  gCancel = nullptr;
  for (std::atomic<int>* end : {&gWakeFd, &gWakeReadFd})
    if (const int fd = end->exchange(-1); fd >= 0) ::close(fd);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace qvx::cli
