#include "codec/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvx {

long TMemoryStream::Read(void* buffer, long count) {
  if (count <= 0) return 0;
  const long left = Size() - position_;
  const long n = std::min(count, left);
  if (n <= 0) return 0;
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

long TMemoryStream::Write(const void* buffer, long count) {
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(position_ + count);
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  return count;
}

void TMemoryStream::Seek(long position) { position_ = std::clamp(position, 0L, Size()); }

TFileStream::TFileStream(const std::string& path, TMode mode)
    : file_(std::fopen(path.c_str(), mode == fmCreate ? "wb" : "rb")) {}

TFileStream::~TFileStream() {
  if (file_ != nullptr) std::fclose(file_);
}

long TFileStream::Read(void* buffer, long count) {
  if (file_ == nullptr) return -1;
  if (count <= 0) return 0;
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(count), file_);
  if (got == 0 && std::ferror(file_)) return -1;
  return static_cast<long>(got);
}

long TFileStream::Write(const void* buffer, long count) {
  if (file_ == nullptr) return -1;
  if (count <= 0) return 0;
  const std::size_t put = std::fwrite(buffer, 1, static_cast<std::size_t>(count), file_);
  if (put == 0 && std::ferror(file_)) return -1;
  return static_cast<long>(put);
}

int ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t used = 0;
  char extra[65536];
  for (;;) {
    // Into the buffer while it has room, then (a file that grew since fstat) through `extra`,
    // so a file of the expected size is read without reallocating.
    const bool full = used == bytes.size();
    const ssize_t n = full ? ::read(fd, extra, sizeof extra)
                           : ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (full) {
      bytes.append(extra, static_cast<std::size_t>(n));
      used = bytes.size();
    } else {
      used += static_cast<std::size_t>(n);
    }
  }
  bytes.resize(used);
  return 0;
}

}  // namespace qvx
