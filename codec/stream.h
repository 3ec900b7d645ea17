#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace qvx {

// A byte stream: the smallest interface the stream helpers and the MIME code need.
class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to `count` bytes into `buffer`; returns the number read (0 at the end, -1 on error).
  virtual long Read(void* buffer, long count) = 0;
  // Writes `count` bytes from `buffer`; returns the number written (-1 on error).
  virtual long Write(const void* buffer, long count) = 0;
};

// A stream over a byte string held in memory. Writes overwrite from the current position and
// extend the data; reads move the position forward.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

  long Read(void* buffer, long count) override;
  long Write(const void* buffer, long count) override;

  const std::string& Data() const { return data_; }
  long Size() const { return static_cast<long>(data_.size()); }
  long Position() const { return position_; }
  // Moves to `position` (from 0), clamped to 0..Size().
  void Seek(long position);
  void Clear() {
    data_.clear();
    position_ = 0;
  }
  // Clear, and the memory of the data given back.
  void Release() {
    std::string().swap(data_);
    position_ = 0;
  }

 private:
  std::string data_;
  long position_ = 0;
};

// A stream over a file, read or written from its start. Failure to open leaves IsOpen() false;
// reads and writes on a closed stream return -1.
class TFileStream : public TStream {
 public:
  enum TMode { fmOpenRead, fmCreate };
  TFileStream(const std::string& path, TMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  long Read(void* buffer, long count) override;
  long Write(const void* buffer, long count) override;

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace qvx
