#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qvx {

// Per-user protection of the settings file's password line: libsodium crypto_secretbox with a
// random 32-byte key kept in the user's config folder. A protected line is
//   ProtectedLinePrefix + Base64(nonce || ciphertext)
// so it can always be told apart from a password written in the clear by an older version.
inline constexpr std::string_view ProtectedLinePrefix = "{qvx-protected-v1}";

// A key that cannot be made or read, or a line that does not open with the user's key.
class EProtectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's folder of this program: $XDG_CONFIG_HOME/quenvarox when XDG_CONFIG_HOME is an
// absolute path, else ~/.config/quenvarox. With `create` it is made when missing (0700, its
// parent too); throws EProtectError when it cannot be.
std::string UserConfigFolder(bool create = false);

// $XDG_CONFIG_HOME/quenvarox/key when XDG_CONFIG_HOME is an absolute path, else
// ~/.config/quenvarox/key (home from $HOME, or from the password database when unset).
std::string ProtectionKeyPath();

// True when `line` carries the prefix of the protected form.
bool IsProtectedLine(std::string_view line);

// Seals `password` with the user's key. The key folder (0700) and key file (0600) are created on
// first use. Throws EProtectError when the key cannot be created or read; never falls back to
// the clear text.
std::string ProtectPassword(std::string_view password);

// Opens a protected line. Throws EProtectError when the key file is missing or unreadable, and
// when the line is damaged or was sealed with another key: nothing unverified is ever returned.
std::string UnprotectPassword(std::string_view line);

}  // namespace qvx
