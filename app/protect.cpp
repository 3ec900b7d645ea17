/*
 * Seals a password into one line of text and opens such a line again, with libsodium's secretbox
 * and a random key of the user's own. The key has its own file in the user's configuration folder:
 * sealing creates folder and key when they are missing, opening only reads them. After its prefix
 * the line holds, in base64, the nonce, the authentication tag and the encrypted password.
 * Failures are thrown as EProtectError.
 */
#include "app/protect.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvx {

namespace {

using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope, whatever way the caller leaves.
struct TKeyHolder {
  TKey Key{};
  ~TKeyHolder() { sodium_memzero(Key.data(), Key.size()); }
};

// Owns a descriptor and closes it on every way out. It cannot be copied, since two owners would
// close the same number twice.
struct TFd {
  int Fd = -1;
  explicit TFd(int fd) : Fd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

std::string ErrnoText(int err) {
  return std::strerror(err);
}

void EnsureSodium() {
  // Calling sodium_init again is harmless: it returns 1 when already done, and only a negative
  // result is a failure.
  if (sodium_init() < 0) throw EProtectError("The encryption library could not be initialised.");
}

std::string HomeFolder() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  throw EProtectError("The home folder of this user is unknown; the password key has no place.");
}

std::string KeyFolder() {
  // A relative path is ignored; the key's place would otherwise change with the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/quenvarox";
  }
  return HomeFolder() + "/.config/quenvarox";
}

// Creates `folder` (mode 0700) when missing; a folder of ours that others may enter is closed.
void EnsureFolder(const std::string& folder, bool ours) {
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  // Saved at once, because the stat below can change errno.
  const int err = errno;
  struct stat st {};
  // An existing folder is fine, also through a symbolic link, which stat follows. Anything else of
  // that name is reported as "not a directory".
  if (err != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw EProtectError("Cannot create the password key folder \"" + folder + "\". " +
                        ErrnoText(err == EEXIST ? ENOTDIR : err));
  }
  // 077 covers the rights of group and others: 0755 leaves 055, so the folder is set to 0700. The
  // parent folder is passed with ours false and keeps its mode.
  if (ours && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
}

void ReadKeyFile(const std::string& path, TKey& key) {
  // O_NOFOLLOW makes the open fail when the key's name is a symbolic link.
  TFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Fd < 0) {
    const int err = errno;
    throw EProtectError("Cannot read the password key \"" + path + "\". " + ErrnoText(err));
  }
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read below.
  if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(key.size())) {
    throw EProtectError("The password key \"" + path + "\" is damaged: it must be a file of " +
                        std::to_string(key.size()) + " bytes.");
  }
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from got. A 0 here means the
  // file became shorter after the check, and is reported as EIO.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.Fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      throw EProtectError("Cannot read the password key \"" + path + "\". " + ErrnoText(err));
    }
    got += static_cast<std::size_t>(n);
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd.Fd, 0600);
}

// Writes a fresh key under a temporary name and links it into place, so that two programs
// starting at once end up sharing one key instead of overwriting each other's.
void CreateKeyFile(const std::string& path) {
  // In the key's own folder, because link cannot cross file systems. mkostemp replaces the X's in
  // this string, which then holds the real name.
  std::string temp = path + ".XXXXXX";
  TFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Fd < 0) {
    const int err = errno;
    throw EProtectError("Cannot create the password key \"" + path + "\". " + ErrnoText(err));
  }
  TKeyHolder fresh;
  crypto_secretbox_keygen(fresh.Key.data());
  // Holds the first failure; the steps after it are skipped, but the temporary name is still
  // removed.
  int err = 0;
  if (::fchmod(fd.Fd, 0600) != 0) err = errno;
  std::size_t put = 0;
  while (err == 0 && put < fresh.Key.size()) {
    const ssize_t n = ::write(fd.Fd, fresh.Key.data() + put, fresh.Key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      put += static_cast<std::size_t>(n);
  }
  // Flushed before the link, so that the final name does not lead to a key that is not yet on the
  // disk.
  if (err == 0 && ::fsync(fd.Fd) != 0) err = errno;
  // EEXIST counts as success: another program was first, and its key stays.
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(temp.c_str());
  if (err != 0) {
    throw EProtectError("Cannot create the password key \"" + path + "\". " + ErrnoText(err));
  }
}

void LoadKey(TKey& key, bool create) {
  EnsureSodium();
  const std::string path = ProtectionKeyPath();
  if (create) {
    UserConfigFolder(true);
    struct stat st {};
    // Only a missing file leads to a new key. A damaged one is left for ReadKeyFile to refuse,
    // since replacing it would make earlier password lines unreadable.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) CreateKeyFile(path);
  }
  // Read from the file even right after its creation, because the key in place may be another
  // program's.
  ReadKeyFile(path, key);
}

}  // namespace

std::string UserConfigFolder(bool create) {
  const std::string folder = KeyFolder();
  if (create) {
    // mkdir makes one level at a time, so the parent, the part before the last slash, comes first.
    EnsureFolder(folder.substr(0, folder.rfind('/')), false);
    EnsureFolder(folder, true);
  }
  return folder;
}

std::string ProtectionKeyPath() {
  return KeyFolder() + "/key";
}

bool IsProtectedLine(std::string_view line) {
  return line.starts_with(ProtectedLinePrefix);
}

std::string ProtectPassword(std::string_view password) {
  TKeyHolder holder;
  LoadKey(holder.Key, true);

  // Nonce, tag and password in a row: 24 + 16 + 8 = 48 bytes for a password of 8, which makes 64
  // base64 characters.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    password.size());
  unsigned char* nonce = sealed.data();
  // A new nonce for each line, since one must not serve twice with the same key; the same password
  // therefore gives a different line each time.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, holder.Key.data());

  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the closing NUL, which must not end up in the line.
  b64.resize(std::strlen(b64.c_str()));
  sodium_memzero(sealed.data(), sealed.size());
  return std::string(ProtectedLinePrefix) + b64;
}

std::string UnprotectPassword(std::string_view line) {
  static const char* const kDamaged =
      "The password line of the settings file cannot be opened with this user's key (it was "
      "written by another user or on another computer, or it is damaged).";
  if (!IsProtectedLine(line)) throw EProtectError(kDamaged);
  const std::string_view b64 = line.substr(ProtectedLinePrefix.size());

  TKeyHolder holder;
  // Does not create a key: a new one could not open a line sealed earlier.
  LoadKey(holder.Key, false);
  EnsureSodium();

  // Four characters decode to at most three bytes, and the extra 3 cover a remainder: 64
  // characters get 51 bytes, of which 48 are used.
  std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
  std::size_t sealedLen = 0;
  const char* end = nullptr;
  // The end pointer must reach the end of the text, so characters left over after the base64 fail
  // the line. The length test keeps the subtraction below from wrapping; exactly 40 bytes is an
  // empty password.
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &sealedLen,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() ||
      sealedLen < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    throw EProtectError(kDamaged);
  }
  const std::size_t clearLen = sealedLen - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  std::string clear(clearLen, '\0');
  // Checks the tag before it decrypts, so a wrong key or a changed byte ends in the error and not
  // in a garbled password.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES,
                                 sealedLen - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 holder.Key.data()) != 0) {
    throw EProtectError(kDamaged);
  }
  return clear;
}

}  // namespace qvx
