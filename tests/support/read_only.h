#pragma once

// Makes a file or a folder unwritable for this process while the guard lives, for the tests of a
// settings file on a read-only place. An ordinary user loses the write bits; root ignores those,
// so for root the immutable attribute is set instead (no new names in a folder, no writes to a
// file). Where neither takes (a file system without the attribute, no capability for it),
// Active() is false and the test skips.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace qvx::test {

class TReadOnly {
 public:
  explicit TReadOnly(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    folder_ = S_ISDIR(st.st_mode);
    if (::geteuid() != 0) {
      mode_ = st.st_mode & 07777;
      chmodded_ = ::chmod(path_.c_str(), mode_ & ~0222) == 0;
    } else {
      immutable_ = SetImmutable(true);
    }
    active_ = (chmodded_ || immutable_) && !Writable();
    if (!active_) Undo();
  }
  ~TReadOnly() { Undo(); }
  TReadOnly(const TReadOnly&) = delete;
  TReadOnly& operator=(const TReadOnly&) = delete;

  bool Active() const { return active_; }

 private:
  bool SetImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  bool Writable() const {
    if (!folder_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }
    const std::string probe = path_ + "/.write-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  }

  void Undo() {
    if (immutable_) immutable_ = !SetImmutable(false);
    if (chmodded_) chmodded_ = ::chmod(path_.c_str(), mode_) != 0;
  }

  std::string path_;
  bool folder_ = false;
  bool chmodded_ = false;
  bool immutable_ = false;
  bool active_ = false;
  mode_t mode_ = 0;
};

// A system-wide install: a folder "install" this user cannot write, holding Setting.txt with
// `bytes`, the file itself writable or not.
class TReadOnlyPlace {
 public:
  TReadOnlyPlace(const TTempDir& dir, const std::string& bytes, bool fileWritable = true)
      : folder_(dir.File("install")), file_(folder_ + "/Setting.txt") {
    std::filesystem::create_directory(folder_);
    WriteFile(file_, bytes);
    if (!fileWritable) fileGuard_ = std::make_unique<TReadOnly>(file_);
    folderGuard_ = std::make_unique<TReadOnly>(folder_);
  }

  const std::string& Folder() const { return folder_; }
  const std::string& File() const { return file_; }
  // False where the file system cannot make them read-only: the test skips.
  bool Active() const { return folderGuard_->Active() && (!fileGuard_ || fileGuard_->Active()); }

 private:
  std::string folder_;
  std::string file_;
  std::unique_ptr<TReadOnly> fileGuard_;
  std::unique_ptr<TReadOnly> folderGuard_;
};

}  // namespace qvx::test
