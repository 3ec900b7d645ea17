#pragma once

// The progress line quenvarox-cli draws on standard error while a large message goes out.

#include <chrono>
#include <cstdint>
#include <string>

#include "smtp/session_trace.h"

namespace qvx {

// Draws "sending the message: 1.5 MiB of 4.0 MiB (37%), 2.1 MiB/s" on a terminal, redrawn in
// place (CR) at most every 100 ms and once at the end, which closes the line. Messages of
// kProgressThreshold bytes or less, and outputs that are no terminal, get nothing.
class TProgressLine : public TSmtpTrace {
 public:
  static constexpr std::int64_t kProgressThreshold = 1024 * 1024;
  // `fd`: where to draw; it must be a terminal (isatty) for anything to be drawn.
  explicit TProgressLine(int fd);
  void MessageProgress(std::int64_t sent, std::int64_t total) override;
  void MessageSent(std::int64_t lines, std::int64_t bytes, bool ended) override;

  // The line for `sent` of `total` bytes after `elapsedMs` (no CR).
  static std::string Text(std::int64_t sent, std::int64_t total, std::int64_t elapsedMs);

 private:
  void Draw(std::int64_t sent, std::int64_t total);
  int fd_;
  bool terminal_;
  bool drawing_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::size_t lastWidth_ = 0;
};

}  // namespace qvx
