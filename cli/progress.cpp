/*
 * Keeps one status line current on a descriptor while a message goes out. MessageProgress decides
 * whether a report is worth drawing, Draw takes the time and pads the line that Text composes, and
 * MessageSent ends it with a line feed. The flag drawing_ ties the calls together: the first
 * report that qualifies sets it and starts the clock, and MessageSent clears it.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace qvx {

namespace {

std::string Mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n <= 0) return;  // a progress line is never worth failing the run for
    put += static_cast<std::size_t>(n);
  }
}

}  // namespace

TProgressLine::TProgressLine(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

std::string TProgressLine::Text(std::int64_t sent, std::int64_t total, std::int64_t elapsedMs) {
  // Cut, not rounded, so 100% does not show before sent reaches total. A total of zero counts as
  // done, which avoids the division.
  const int percent = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
  std::string text = "sending the message: " + Mebibytes(static_cast<double>(sent)) + " of " +
                     Mebibytes(static_cast<double>(total)) + " (" + std::to_string(percent) + "%)";
  // Without a full millisecond elapsed, as can happen on the first draw, there is no rate to
  // divide out.
  if (elapsedMs > 0)
    text += ", " + Mebibytes(static_cast<double>(sent) * 1000.0 / static_cast<double>(elapsedMs)) +
            "/s";
  return text;
}

void TProgressLine::Draw(std::int64_t sent, std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  std::string text = Text(sent, total, elapsed);
  // Taken before padding; otherwise the blanks would count as text and be carried into later
  // lines.
  const std::size_t width = text.size();
  // Blanks over what is left of a longer line before.
  if (width < lastWidth_) text.append(lastWidth_ - width, ' ');
  lastWidth_ = width;
  WriteAll(fd_, "\r" + text);
  lastDraw_ = now;
}

void TProgressLine::MessageProgress(std::int64_t sent, std::int64_t total) {
  if (!terminal_ || total <= kProgressThreshold) return;
  const auto now = std::chrono::steady_clock::now();
  if (!drawing_) {
    drawing_ = true;
    // Must be set before Draw, which subtracts it to get the rate.
    start_ = now;
    Draw(sent, total);
    return;
  }
  if (sent >= total || now - lastDraw_ >= std::chrono::milliseconds(100)) Draw(sent, total);
}

void TProgressLine::MessageSent(std::int64_t /*lines*/, std::int64_t /*bytes*/, bool /*ended*/) {
  if (!drawing_) return;
  drawing_ = false;
  WriteAll(fd_, "\n");
}

}  // namespace qvx
