#pragma once

// The window's test run off the window's thread: the cancel hook the window sets, the stage
// texts the run reports back, and everything the window shows afterwards, made on the worker so
// that the window's thread never enters the library while a run is under way.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "app/settings.h"
#include "app/testrun.h"
#include "diag/hints.h"

namespace qvx {

class TDeliveryObserver;
class TSMTPSend;

// Held for the whole of a run, and by the window's own calls into the library (settings load
// and save): the library keeps process-wide state that was never made to be shared by two
// threads at once (std::strerror's texts, the re-makeable month names, the TLS layer class, the
// locale), so one of them at a time uses it.
std::mutex& LibraryMutex();

// The cancel request of one run. Cancel() may be called from any thread; the run's own thread
// hooks its socket with Watch(). Once cancelled, every transfer of the run fails before a byte
// moves (no further command, no final "." of a message under way), every wait ends at once (the
// connection is shut down under it), and a socket made after the request fails as it is made;
// only a name lookup under way is waited for.
class TRunCancel {
 public:
  TRunCancel() = default;
  ~TRunCancel();
  TRunCancel(const TRunCancel&) = delete;
  TRunCancel& operator=(const TRunCancel&) = delete;

  void Cancel() noexcept;
  // Cancel() from a signal handler: only async-signal-safe steps and no lock (the handler may
  // have interrupted Track or Forget on this very thread), so the signal must reach the thread
  // that runs the run (the command line's only thread).
  void CancelFromSignal() noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(); }
  // Installs the hooks on the client's socket; call before the session opens (from
  // TDeliveryOptions::Configure). Hooks set earlier are still called.
  void Watch(TSMTPSend& smtp);

 private:
  void Track(int handle);
  void Forget() noexcept;

  std::atomic<bool> cancelled_{false};
  // Held by Track, Forget and Cancel, so another thread's Cancel never shuts down a descriptor
  // that is being replaced.
  std::mutex mutex_;
  // A duplicate of the run's socket, this object's own: shutting it down wakes every wait on the
  // connection, and since it is never closed by the run it cannot name another file meanwhile.
  // Replaced before the old one is closed, so a signal handler always reads an open one (or -1).
  std::atomic<int> watchFd_{-1};
};

// What the window shows after a run.
struct TWindowRunOutcome {
  TTestRunOutcome Run;
  bool Cancelled = false;  // cut short by TRunCancel: the pane says so and nothing else
  std::string Details;     // the details dialog's text
  std::string Strip;       // the hint strip's line; empty: none
};

// The strip's line after a run that succeeded: "OK: TLS 1.3, logged in with PLAIN, 0.42 s".
std::string SuccessLine(const TDeliveryObserver& observer, std::chrono::milliseconds took);

// The warning when a password left over a connection without TLS (a login sent in the clear);
// empty otherwise.
std::string ClearLoginWarning(const TDeliveryObserver& observer, const THintActions& actions);

// One run for the window, on the calling (worker) thread, holding LibraryMutex throughout:
// RunTestMail with `cancel` watching the socket and `onStage` told each stage as it begins
// ("TLS handshake…", "Logging in…", "Sending the message: 40 %"; from this thread, each text
// once), then the details, the strip's line (the clear-login warning, then the first hint or
// the success line) and, when cancelled, no failure of the stages it cut short. Never throws.
TWindowRunOutcome RunForWindow(const TSettingsValues& fields, const std::string& settingsPath,
                               TRunCancel& cancel,
                               const std::function<void(const std::string&)>& onStage,
                               const THintActions& actions);

}  // namespace qvx
