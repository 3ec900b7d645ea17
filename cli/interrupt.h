#pragma once

// The signals that end a run early (SIGINT, SIGTERM, SIGHUP; one ignored when the scope begins,
// as nohup or a shell's background job leave it, stays ignored): while a TInterruptScope lives,
// the first of them is kept, cancels the run it was given at once (the window's cancel: every
// wait ends, nothing more is sent, no final "." of a message under way) and makes WakeFd
// readable. The run then reports as an interrupted one: exit status 128 + the signal.

#include <string>

#include "app/window_run.h"

namespace qvx::cli {

class TInterruptScope {
 public:
  // `cancel` (may be null) is cancelled by the first signal. With `repeatEnds` a second signal
  // ends the process as the signal's default would (a second Ctrl-C); without, it is ignored (an
  // --each child, which the whole process group's Ctrl-C reaches besides its parent's
  // forwarding). One scope at a time.
  TInterruptScope(TRunCancel* cancel, bool repeatEnds);
  // The handlers that were there before.
  ~TInterruptScope();
  TInterruptScope(const TInterruptScope&) = delete;
  TInterruptScope& operator=(const TInterruptScope&) = delete;

  // The signal that came (0: none yet).
  static int Signal();
  // Readable once a signal came (for a poll loop); -1 when no pipe could be made.
  int WakeFd() const { return wake_[0]; }

  // In a child forked while a scope lives: the dispositions from before the scope back and the
  // scope's pipe closed, as if there were none (the child's own run sets its own).
  static void ForgetInChild();

 private:
  int wake_[2] = {-1, -1};
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for another.
std::string SignalName(int signal);

}  // namespace qvx::cli
