// The external converter (glibc iconv): its entry points, the lock that binds and unbinds them,
// and conversions that end with the converter's final flush.

#include <cerrno>
#include <mutex>

#include "mime/charset.h"
#include "mime/charset_internal.h"

namespace qvx {

using charset_internal::TConvertEntry;

namespace {

using TOpenEntry = iconv_t (*)(const char*, const char*);
using TCloseEntry = int (*)(iconv_t);

std::mutex& IconvLock() {
  static std::mutex lock;
  return lock;
}
std::atomic<bool> gIconvLoaded{false};
std::atomic<TOpenEntry> gIconvOpen{nullptr};
std::atomic<TConvertEntry> gIconvConvert{nullptr};
std::atomic<TCloseEntry> gIconvClose{nullptr};

iconv_t ToIconv(TIconvHandle handle) {
  return reinterpret_cast<iconv_t>(handle);
}

constexpr std::size_t kScratchSize = 64 * 1024;

// Converts `size` bytes at `data` and appends the output to `result`, as one conversion with no
// final flush. The output goes through a small scratch buffer that stays in cache; the
// converter resumes where it stopped when the scratch is full (E2BIG), so the result equals
// that of one call into a buffer large enough for everything. True when all input was taken.
bool AppendConverted(TConvertEntry convert, TIconvHandle handle, const char* data, std::size_t size,
                     std::string& result) {
  thread_local std::array<char, kScratchSize> scratch;
  char* in = const_cast<char*>(data);
  std::size_t inLeft = size;
  for (;;) {
    const std::size_t before = inLeft;
    char* out = scratch.data();
    std::size_t outLeft = scratch.size();
    const std::size_t rc = convert(ToIconv(handle), &in, &inLeft, &out, &outLeft);
    const int error = errno;
    result.append(scratch.data(), scratch.size() - outLeft);
    if (rc != static_cast<std::size_t>(-1) || inLeft == 0) return inLeft == 0;
    if (error == E2BIG) continue;
    // glibc stops an "//IGNORE" conversion early once it has skipped characters in a chunk;
    // going on from where it stopped converts the rest instead of losing it. Without
    // "//IGNORE" the next call makes no progress and ends the loop; an incomplete sequence at
    // the end (EINVAL) ends it too, keeping what was made.
    if (error == EILSEQ && inLeft < before) continue;
    return false;
  }
}

// Ends a conversion: the converter writes what it still holds (a character a stateful decoder
// keeps back to see whether a combining mark follows) and returns to its initial state (an
// ISO-2022-JP text ends in ASCII). Appends that output to `result`.
void AppendFlushed(TConvertEntry convert, TIconvHandle handle, std::string& result) {
  thread_local std::array<char, kScratchSize> scratch;
  // Bounded: the held state is a few characters, far less than one scratch buffer.
  for (int round = 0; round < 4; ++round) {
    char* out = scratch.data();
    std::size_t outLeft = scratch.size();
    const std::size_t rc = convert(ToIconv(handle), nullptr, nullptr, &out, &outLeft);
    const int error = errno;
    result.append(scratch.data(), scratch.size() - outLeft);
    if (rc != static_cast<std::size_t>(-1) || error != E2BIG) return;
  }
}

}  // namespace

namespace charset_internal {

TConvertEntry IconvConvertEntry() {
  return gIconvConvert;
}

std::string ConvertThroughPivot(TConvertEntry convert, TIconvHandle toPivot, TIconvHandle fromPivot,
                                std::string_view text, bool closeUtf7) {
  thread_local std::array<char, kScratchSize> pivot;
  std::string result;
  result.reserve(text.size() + 16);
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  for (;;) {
    const std::size_t before = inLeft;
    char* out = pivot.data();
    std::size_t outLeft = pivot.size();
    const std::size_t rc = convert(ToIconv(toPivot), &in, &inLeft, &out, &outLeft);
    const int error = errno;
    if (!AppendConverted(convert, fromPivot, pivot.data(), pivot.size() - outLeft, result)) break;
    if (rc != static_cast<std::size_t>(-1) || inLeft == 0) break;
    if (error == E2BIG) continue;
    if (error == EILSEQ && inLeft < before) continue;
    break;
  }
  // What the source leg still holds goes through the target leg before that one ends too.
  std::string held;
  AppendFlushed(convert, toPivot, held);
  AppendConverted(convert, fromPivot, held.data(), held.size(), result);
  if (closeUtf7) {
    static constexpr char kDash[2] = {'\0', '-'};
    AppendConverted(convert, fromPivot, kDash, sizeof kDash, result);
    if (!result.empty()) result.pop_back();
  }
  AppendFlushed(convert, fromPivot, result);
  return result;
}

}  // namespace charset_internal

std::atomic<bool> IconvDisabled{false};

bool IconvLoad() {
  std::lock_guard<std::mutex> guard(IconvLock());
  if (gIconvLoaded) return true;
  // glibc carries iconv itself, so "loading" binds its entry points; nothing can fail here.
  gIconvOpen = &::iconv_open;
  gIconvConvert = &::iconv;
  gIconvClose = &::iconv_close;
  gIconvLoaded = true;
  return true;
}

bool IconvLoaded() {
  return gIconvLoaded;
}

void IconvUnload() {
  std::lock_guard<std::mutex> guard(IconvLock());
  gIconvLoaded = false;
  gIconvOpen = nullptr;
  gIconvConvert = nullptr;
  gIconvClose = nullptr;
}

TIconvHandle IconvOpen(std::string_view toName, std::string_view fromName) {
  if (!IconvLoad()) return IconvInvalidHandle;
  const TOpenEntry open = gIconvOpen;
  if (open == nullptr) return IconvInvalidHandle;
  const std::string to(toName);
  const std::string from(fromName);
  const iconv_t cd = open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return IconvInvalidHandle;
  return reinterpret_cast<TIconvHandle>(cd);
}

TIconvHandle IconvOpenIgnore(std::string_view toName, std::string_view fromName) {
  return IconvOpen(std::string(toName) + "//IGNORE", fromName);
}

TIconvHandle IconvOpenTranslit(std::string_view toName, std::string_view fromName) {
  return IconvOpen(std::string(toName) + "//IGNORE//TRANSLIT", fromName);
}

std::string IconvConvert(TIconvHandle handle, std::string_view text) {
  if (!IconvLoad()) return std::string();
  const TConvertEntry convert = gIconvConvert;
  if (convert == nullptr || handle == IconvInvalidHandle) return std::string();
  std::string result;
  result.reserve(text.size() * 2 + 16);
  AppendConverted(convert, handle, text.data(), text.size(), result);
  AppendFlushed(convert, handle, result);
  return result;
}

void IconvClose(TIconvHandle& handle) {
  if (handle == IconvInvalidHandle) return;
  if (IconvLoad()) {
    const TCloseEntry close = gIconvClose;
    if (close != nullptr) close(ToIconv(handle));
  }
  handle = IconvInvalidHandle;
}

}  // namespace qvx
