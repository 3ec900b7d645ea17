/*
 * Reads regular files under a size limit, either whole into a string or piece by piece at offsets.
 * Both ways first go through OpenChecked, which opens the path and then examines the open
 * descriptor, so the file that was checked is the one that is read. Refusals travel as text, with
 * an empty string meaning success. Since a file can change after the check, the whole read looks
 * for growth past the limit, and the offset reader holds the file to the size recorded at opening.
 */
#include "codec/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace qvx {

namespace {

struct TFdCloser {
  int Fd;
  ~TFdCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

std::string TooLarge(std::uint64_t size, std::uint64_t limit) {
  return "The file is too large (" + std::to_string(size) + " bytes; at most " +
         std::to_string(limit) + ")";
}

// Opens `path` without blocking and checks it is a regular file of at most `limit` bytes;
// "" with `fd` and `size` set, or the reason.
std::string OpenChecked(const std::string& path, std::uint64_t limit, int& fd,
                        std::uint64_t& size) {
  // O_NONBLOCK matters before the type is known: opening a FIFO for reading would otherwise wait
  // for a writer. A refusal after this point leaves `fd` open, so the caller must close it on
  // failure too.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return NotRegularFileReason(st.st_mode);
  size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > limit) return TooLarge(size, limit);
  return {};
}

}  // namespace

std::string NotRegularFileReason(unsigned mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  const char* kind = S_ISFIFO(mode)                   ? "a pipe or FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "not a plain file";
  return std::string("Not a regular file (") + kind + ")";
}

std::string ReadWholeRegularFile(const std::string& path, std::uint64_t limit, std::string& data) {
  data.clear();
  int fd = -1;
  std::uint64_t size = 0;
  const std::string refused = OpenChecked(path, limit, fd, size);
  // Built before the refusal is looked at, so a descriptor left open by a failed check is closed
  // as well.
  TFdCloser closer{fd};
  if (!refused.empty()) return refused;
  try {
    // One more byte than expected, so a file that grew is seen without a second buffer.
    data.resize(static_cast<std::size_t>(size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == data.size()) {
        if (used > limit) {
          data.clear();
          return TooLarge(used, limit);
        }
        // The cap of limit + 1 leaves room for the one byte that proves an excess. With limit 1000
        // and a size of 100, the buffer starts at 101; if growth fills it, 101 + 50 + 4096 is cut
        // to 1001, and filling that too ends in the refusal above.
        data.resize(std::min<std::uint64_t>(limit + 1, used + used / 2 + 4096));
      }
      const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because later calls may change errno.
        const int err = errno;
        data.clear();
        return std::strerror(err);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
      data.clear();
      return TooLarge(used, limit);
    }
    data.resize(used);
  } catch (const std::bad_alloc&) {
    data.clear();
    data.shrink_to_fit();
    return "Not enough memory for the file (" + std::to_string(size) + " bytes)";
  }
  return {};
}

namespace {

// A file read at offsets (pread), so that every walk over its lines reads it from its start.
class TFileBytes final : public TBlockBytes {
 public:
  TFileBytes(int fd, std::uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  // The object owns the descriptor, which is why copying is deleted: a copy would close it twice.
  ~TFileBytes() override { ::close(fd_); }
  TFileBytes(const TFileBytes&) = delete;
  TFileBytes& operator=(const TFileBytes&) = delete;

  std::uint64_t Size() const override { return size_; }

  bool Read(std::uint64_t offset, std::size_t count, std::string& out) override {
    // Offset 0 starts a new walk, so the failure of an earlier one is forgotten.
    if (offset == 0) failure_.clear();
    out.resize(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n =
          ::pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("could not be read: " + std::string(std::strerror(errno)));
      if (n == 0)
        return Fail("ends after " + std::to_string(offset + got) + " bytes, not the " +
                    std::to_string(size_) + " it had when the mail was made");
      got += static_cast<std::size_t>(n);
    }
    // Only the read that reaches the recorded size probes for one byte beyond it. With size 10,
    // reading 4 bytes at 0 skips this, and 6 bytes at 4 triggers it.
    if (offset + count == size_) {
      char more = 0;
      ssize_t n = -1;
      do {
        n = ::pread(fd_, &more, 1, static_cast<off_t>(size_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Fail("could not be read: " + std::string(std::strerror(errno)));
      if (n > 0)
        return Fail("holds more than the " + std::to_string(size_) +
                    " bytes it had when the mail was made");
    }
    return true;
  }

  std::string Failure() const override { return failure_; }

 private:
  bool Fail(const std::string& why) {
    failure_ = "the file \"" + path_ + "\" " + why;
    return false;
  }

  int fd_;
  std::uint64_t size_;
  std::string path_;
  std::string failure_;
};

}  // namespace

std::shared_ptr<TBlockBytes> OpenFileBytes(const std::string& path, std::uint64_t limit,
                                           std::string& error) {
  int fd = -1;
  std::uint64_t size = 0;
  error = OpenChecked(path, limit, fd, size);
  if (!error.empty()) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_shared<TFileBytes>(fd, size, path);
}

}  // namespace qvx
