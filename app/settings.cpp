#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/protect.h"
#include "codec/stringlist.h"

namespace qvx {

namespace {

std::string OpenError(const std::string& path, int err) {
  return "Cannot open file \"" + path + "\". " + std::strerror(err);
}

std::string CreateError(const std::string& path, int err) {
  return "Cannot create file \"" + path + "\". " + std::strerror(err);
}

// Reads the file up to its end or its first zero byte (where the text ends anyway).
// Returns 0 or the errno of the failure.
int ReadText(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  char buf[65536];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    const void* nul = std::memchr(buf, 0, static_cast<std::size_t>(n));
    if (nul != nullptr) {
      text.append(buf, static_cast<const char*>(nul) - buf);
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

void WriteAll(int fd, const std::string& data, int& err) {
  std::size_t put = 0;
  while (put < data.size()) {
    const ssize_t n = ::write(fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return;
    }
    put += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string SettingsFilePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Setting.txt";
  std::string exe(buf, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + "Setting.txt";
}

bool SettingsFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TSettingsLoadResult LoadSettings(const std::string& path, TSettingsValues& values) {
  TSettingsLoadResult result;
  if (!SettingsFileExists(path)) return result;
  result.Found = true;

  std::string text;
  if (const int err = ReadText(path, text); err != 0) {
    result.Unreadable = true;
    result.Errors.push_back(OpenError(path, err));
    return result;
  }
  const TStringList lines = TStringList::FromText(text);
  text.clear();

  std::string* const fields[] = {&values.Host,    &values.Port, &values.UserName, &values.Password,
                                 &values.From,    &values.To,   &values.CC,       &values.BC,
                                 &values.Subject, &values.Body};
  bool* const flags[] = {&values.AutoTLS, &values.FullSSL};
  for (std::size_t i = 0; i < SettingsLineCount; ++i) {
    if (i >= lines.Count()) {
      result.Errors.push_back("List index out of bounds (" + std::to_string(i) + ")");
      break;
    }
    const std::string& line = lines[i];
    if (i >= 10) {
      *flags[i - 10] = line == "True";
    } else if (i == 3) {
      values.Password.clear();
      if (IsProtectedLine(line)) {
        try {
          values.Password = UnprotectPassword(line);
        } catch (const EProtectError& e) {
          result.Errors.push_back(e.what());
        }
      } else if (!line.empty()) {
        values.Password = line;
        result.PasswordWasClear = true;
      }
    } else {
      *fields[i] = line;
    }
    result.LinesUsed = i + 1;
  }
  return result;
}

std::vector<std::string> SettingsLines(const TSettingsValues& v) {
  std::string protectedPassword;
  if (!v.Password.empty()) {
    try {
      protectedPassword = ProtectPassword(v.Password);
    } catch (const EProtectError& e) {
      throw ESettingsError(e.what());
    }
  }
  return {v.Host,
          v.Port,
          v.UserName,
          protectedPassword,
          v.From,
          v.To,
          v.CC,
          v.BC,
          v.Subject,
          v.Body,
          v.AutoTLS ? "True" : "False",
          v.FullSSL ? "True" : "False"};
}

void SaveSettings(const std::string& path, const TSettingsValues& values) {
  std::string data;
  for (const std::string& line : SettingsLines(values)) {
    data += line;
    data += "\r\n";
  }

  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw ESettingsError(CreateError(path, errno));
  // The old file's mode survives the replacement; a new file is for this user only.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) WriteAll(fd, data, err);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw ESettingsError(CreateError(path, err));
  }
}

}  // namespace qvx
