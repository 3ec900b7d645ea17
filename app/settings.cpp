#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "app/protect.h"
#include "codec/file_read.h"
#include "codec/stringlist.h"
#include "codec/strutil.h"

namespace qvx {

namespace {

std::string OpenError(const std::string& path, const std::string& reason) {
  return "Cannot open file \"" + path + "\". " + reason;
}

std::string CreateError(const std::string& path, int err) {
  return "Cannot create file \"" + path + "\". " + std::strerror(err);
}

// Said with every line 4 that does not open, so the user knows nothing is lost by closing.
constexpr const char* kKeptLineNote =
    " The password field stays empty; the sealed line is kept in the file unchanged until a new "
    "password is typed.";

struct TFd {
  int Fd;
  explicit TFd(int fd) : Fd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// All of `data` at `offset`; 0 or the errno of the failure.
int WriteAllAt(int fd, const std::string& data, off_t offset) {
  std::size_t put = 0;
  while (put < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + put, data.size() - put, offset + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    put += static_cast<std::size_t>(n);
  }
  return 0;
}

// The file a save must change: symbolic links followed to their end (the last one may point at a
// file not there yet), relative links read against their own folder.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return current;
    std::string target(buf, static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return current;  // a loop: the open below reports it
}

// A new file beside `target`, renamed over it: a failed write leaves the old file whole.
// Returns 0, or the errno of the failure (`madeTemp` false when not even the temporary file
// could be created).
int ReplaceWithTemp(const std::string& target, const std::string& data, bool& madeTemp) {
  std::string temp = target + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  madeTemp = fd >= 0;
  if (fd < 0) return errno;
  // The old file's mode survives the replacement; a new file is for this user only.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = WriteAllAt(fd, data, 0);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

// The same file rewritten: its other names (hard links) and its place in a folder this user
// cannot write keep working. The old bytes are held first and put back when the write fails.
// Returns 0 or the errno of the failure.
int RewriteInPlace(const std::string& target, const std::string& data) {
  TFd fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd.Fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) return EFBIG;
  std::string old(static_cast<std::size_t>(st.st_size), '\0');
  TWipeOnExit wipeOld(old);
  std::size_t got = 0;
  while (got < old.size()) {
    const ssize_t n = ::pread(fd.Fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  old.resize(got);

  // Written over the old bytes before the length changes, so the blocks the old text needs
  // stay allocated for putting it back.
  int err = WriteAllAt(fd.Fd, data, 0);
  if (err == 0 && ::ftruncate(fd.Fd, static_cast<off_t>(data.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd.Fd) != 0) err = errno;
  if (err != 0) {
    if (WriteAllAt(fd.Fd, old, 0) == 0) {
      (void)::ftruncate(fd.Fd, static_cast<off_t>(old.size()));
      (void)::fsync(fd.Fd);
    }
  }
  return err;
}

}  // namespace

std::string SettingsFilePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Setting.txt";
  const std::string exe(buf, static_cast<std::size_t>(n));
  const std::string folder = exe.substr(0, exe.rfind('/'));
  if (folder != QVX_INSTALL_BINDIR && ::access(folder.c_str(), W_OK) == 0)
    return folder + "/" + kSettingsFileName;
  try {
    return UserConfigFolder() + "/" + kSettingsFileName;
  } catch (const EProtectError&) {
    return folder + "/" + kSettingsFileName;  // no home folder: beside the program after all
  }
}

bool SettingsFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The whole file, zero bytes and all; "" or the text for the error box.
std::string ReadRawSettingsText(const std::string& path, std::string& text) {
  const std::string failure = ReadWholeRegularFile(path, kMaxSettingsFileBytes, text);
  return failure.empty() ? std::string() : OpenError(path, failure);
}

void CutAtZeroByte(std::string& text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
}

// The reason a text holds bytes no text file has, or ""; `offset`: the file's offset of text[0].
std::string NotTextReason(const std::string& text, std::size_t offset) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte >= 0x20 && byte != 0x7f) || byte == '\t' || byte == '\n' || byte == '\f' ||
        byte == '\r')
      continue;
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("Not a text file (byte 0x") + kHex[byte >> 4] + kHex[byte & 15] +
           " at offset " + std::to_string(offset + i) + ")";
  }
  return {};
}

}  // namespace

std::string ReadSettingsText(const std::string& path, std::string& text) {
  std::string error = ReadRawSettingsText(path, text);
  // The text ends at a zero byte.
  if (error.empty()) CutAtZeroByte(text);
  return error;
}

bool SettingsTextHoldsClearPassword(const std::string& text) {
  const TStringList lines = TStringList::FromText(text, 4);
  return lines.Count() > 3 && !lines[3].empty() && !IsProtectedLine(lines[3]);
}

std::string SettingsTextWithoutBcc(std::string_view text) {
  // Line 8 starts after the seventh line end (CR LF, a bare CR or a bare LF, as LoadSettings
  // splits) and runs to the next one.
  std::size_t start = 0;
  for (int ends = 0; ends < 7; ++ends) {
    const std::size_t at = text.find_first_of("\r\n", start);
    if (at == std::string_view::npos) return std::string(text);
    start = at + (text.compare(at, 2, "\r\n") == 0 ? 2 : 1);
  }
  const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
  return std::string(text.substr(0, start)) + std::string(text.substr(end));
}

TSettingsLoadResult LoadSettings(const std::string& path, TSettingsValues& values) {
  TSettingsLoadResult result;
  if (!SettingsFileExists(path)) return result;
  result.Found = true;

  std::string text;
  TWipeOnExit wipeText(text);
  if (std::string error = ReadRawSettingsText(path, text); !error.empty()) {
    result.Unreadable = true;
    result.Errors.push_back(std::move(error));
    return result;
  }
  // Some editors save a UTF-8 byte-order mark first; it is no part of the host's name. Every
  // one at the start goes, so that no host loaded begins with one (a save writes none, and the
  // next load must read the same host).
  std::size_t mark = 0;
  while (text.compare(mark, 3, "\xEF\xBB\xBF") == 0) mark += 3;
  text.erase(0, mark);
  if (std::string reason = NotTextReason(text, mark); !reason.empty())
    result.NotText = OpenError(path, reason);
  CutAtZeroByte(text);
  // Lines after the twelfth are never used, so they are not split.
  const TStringList lines = TStringList::FromText(text, SettingsLineCount);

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
      values.KeptPasswordLine.clear();
      if (IsProtectedLine(line)) {
        try {
          values.Password = UnprotectPassword(line);
        } catch (const EProtectError& e) {
          values.KeptPasswordLine = line;
          result.Errors.push_back(e.what() + std::string(kKeptLineNote));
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
  } else if (IsProtectedLine(v.KeptPasswordLine)) {
    protectedPassword = v.KeptPasswordLine;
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

  const std::string target = ResolveLinks(path);
  // The user's folder of the program is made on the first save into it.
  if (target.substr(0, target.rfind('/')) == UserConfigFolder()) {
    try {
      UserConfigFolder(true);
    } catch (const EProtectError& e) {
      throw ESettingsError("Cannot create file \"" + path + "\". " + e.what());
    }
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A rename would put a file where the user keeps a FIFO or a device.
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw ESettingsError("Cannot create file \"" + path + "\". " +
                         NotRegularFileReason(st.st_mode));
  int err = 0;
  if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // A replacement would leave the other names on the old text.
    err = RewriteInPlace(target, data);
  } else {
    bool madeTemp = false;
    err = ReplaceWithTemp(target, data, madeTemp);
    // A folder this user cannot write (a system-wide install) may still hold a file they can.
    if (err != 0 && !madeTemp && exists && S_ISREG(st.st_mode)) {
      const int inPlace = RewriteInPlace(target, data);
      if (inPlace == 0 || (inPlace != EACCES && inPlace != EPERM && inPlace != EROFS))
        err = inPlace;
    }
  }
  if (err != 0) throw ESettingsError(CreateError(path, err));
}

}  // namespace qvx
