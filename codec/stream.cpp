/*
 * Implements byte streams over a string in memory and over a C file handle. The memory stream
 * reads and writes at one shared position, while the file stream leaves the position to the handle
 * it owns and closes.
 */
#include "codec/stream.h"

#include <algorithm>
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
  // At position 4 of 6 bytes, writing 3 gives an end of 7, so the data grows by one byte before
  // the copy.
  const auto end = static_cast<std::size_t>(position_ + count);
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  return count;
}

void TMemoryStream::Seek(long position) {
  // Read and Write use position_ as a memcpy offset and rely on this range.
  position_ = std::clamp(position, 0L, Size());
}

TFileStream::TFileStream(const std::string& path, TMode mode)
    : file_(std::fopen(path.c_str(), mode == fmCreate ? "wb" : "rb")) {}

TFileStream::~TFileStream() {
  if (file_ != nullptr) std::fclose(file_);
}

long TFileStream::Read(void* buffer, long count) {
  if (file_ == nullptr) return -1;
  if (count <= 0) return 0;
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(count), file_);
  // fread gives 0 both at the end and on failure, and ferror tells them apart.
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

}  // namespace qvx
