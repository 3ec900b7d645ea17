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
        data.resize(std::min<std::uint64_t>(limit + 1, used + used / 2 + 4096));
      }
      const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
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

}  // namespace qvx
