// The settings-file loader on any file content. The input is written to a file in a private
// temporary folder, which is also HOME and XDG_CONFIG_HOME and holds a fixed password key, so
// seeds can carry a protected line that opens. Whatever was loaded must survive a save and a
// second load unchanged, a protected line that does not open included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/protect.h"
#include "app/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string gDir;
std::string gFile;

void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  QVX_FUZZ_CHECK(fd >= 0);
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    QVX_FUZZ_CHECK(n > 0);
    put += static_cast<std::size_t>(n);
  }
  QVX_FUZZ_CHECK(::close(fd) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs when there is one: every input is written, saved (with fsync) and read twice.
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = std::string(base) + "/qvx-fuzz-settings-XXXXXX";
  QVX_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
  gDir = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
  });
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  QVX_FUZZ_CHECK(::mkdir((dir + "/quenvarox").c_str(), 0700) == 0);
  // The fixed key of the seed corpus (bytes 0, 1, ..., 31); nothing here is a real secret.
  std::string key;
  for (char i = 0; i < 32; ++i) key += i;
  WriteFile(qvx::ProtectionKeyPath(), key, 0600);
  gFile = dir + "/Setting.txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteFile(gFile, qvx::fuzz::Bytes(data, size), 0600);
  qvx::TSettingsValues loaded;
  const qvx::TSettingsLoadResult first = qvx::LoadSettings(gFile, loaded);
  QVX_FUZZ_CHECK(first.Found && !first.Unreadable);
  QVX_FUZZ_CHECK(first.LinesUsed <= qvx::SettingsLineCount);

  qvx::SaveSettings(gFile, loaded);
  qvx::TSettingsValues reloaded;
  const qvx::TSettingsLoadResult second = qvx::LoadSettings(gFile, reloaded);
  // A password line that did not open is written back as it was, so it does not open again.
  QVX_FUZZ_CHECK(second.LinesUsed == qvx::SettingsLineCount &&
                 second.Errors.size() == (loaded.KeptPasswordLine.empty() ? 0u : 1u));
  QVX_FUZZ_CHECK(!second.PasswordWasClear);
  QVX_FUZZ_CHECK(reloaded == loaded);
  return 0;
}
