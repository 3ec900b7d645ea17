#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The form's remembered values; the initialisers are the window's design values.
struct TSettingsValues {
  std::string Host;                   // line 1, edt1
  std::string Port;                   // line 2, edt2
  std::string UserName;               // line 3, edt3
  std::string Password;               // line 4 (protected on disk), edt4
  std::string From;                   // line 5, edt5
  std::string To;                     // line 6, edt6
  std::string CC;                     // line 7, edt7
  std::string BC;                     // line 8, edt8
  std::string Subject = "Quenvarox";  // line 9, edt9
  std::string Body;                   // line 10, edt10
  bool AutoTLS = false;               // line 11, chkAutoTSL
  bool FullSSL = false;               // line 12, chkFullSSL
  // Line 4 as it was read when it did not open (another user's, a missing or other key, damaged):
  // written back unchanged while Password is empty, so closing the window loses nothing. Only a
  // line in the protected form is ever written from here.
  std::string KeptPasswordLine;

  bool operator==(const TSettingsValues&) const = default;
};

// A settings file that cannot be read or written; the message is the text for the error box.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t SettingsLineCount = 12;
// The largest settings file read or rewritten: twelve short lines need a few hundred bytes.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1024 * 1024;

inline constexpr const char* kSettingsFileName = "Setting.txt";

// "<folder of /proc/self/exe>/Setting.txt" when that folder is writable and is not the one the
// program is installed to (QVX_INSTALL_BINDIR); else the user's folder of the program:
// "$XDG_CONFIG_HOME/quenvarox/Setting.txt" (~/.config/quenvarox/Setting.txt), made on the first
// save (SaveSettings).
std::string SettingsFilePath();

// True when anything is at `path` (a directory too: reading it then fails with a message).
bool SettingsFileExists(const std::string& path);

// The file's text up to its first zero byte. The path must name a regular file of at most
// kMaxSettingsFileBytes; it is examined before anything is read, so a FIFO or a device never
// blocks or floods the program. Returns "" or the text for the error box:
// "Cannot open file \"%s\". <reason>" (the system's text, "Not a regular file (a pipe or
// FIFO)", "(a device)", "(a socket)", "The file is too large (N bytes; at most M)").
std::string ReadSettingsText(const std::string& path, std::string& text);

// Line 4 of the settings text holds something other than the protected form: a password in the
// clear. Such a file is never attached to a mail.
bool SettingsTextHoldsClearPassword(const std::string& text);

// The settings text with line 8, the blind copy's addresses, emptied and every other byte as it
// was: the file as it is attached to the mail every recipient reads.
std::string SettingsTextWithoutBcc(std::string_view text);

struct TSettingsLoadResult {
  bool Found = false;         // something exists at the path
  bool Unreadable = false;    // it could not be read: nothing was loaded
  std::size_t LinesUsed = 0;  // lines taken into the values, 0..12
  // Line 4 held a password in the clear: the caller saves at once, so the clear text leaves the
  // disk (also after a short file).
  bool PasswordWasClear = false;
  // Texts for the error box, in the order they arose: "Cannot open file ..." (see
  // ReadSettingsText), the text of a protected line that does not open (the password then stays
  // empty and the line is kept, see KeptPasswordLine; the text says so), "List index out of
  // bounds (N)" with the zero-based number of the first missing line.
  std::vector<std::string> Errors;
  // The file holds a byte no text file has (a zero byte or another control character than tab,
  // line feed, form feed and carriage return): "Cannot open file \"%s\". Not a text file (...)".
  // The lines are still loaded as above; the window takes such a file as unreadable. Else empty.
  std::string NotText;
};

// Fills `values` line by line from the file at `path`; `values` holds the design values on entry
// and every control after the first missing line keeps its value. UTF-8 byte-order marks at the
// start are skipped (SaveSettings writes none). Lines split at CR LF, bare CR
// and bare LF, text ends at a zero byte, lines after the twelfth are ignored. Line 11/12 set the
// flag only when exactly "True". An empty line 4 is an empty password. Never throws for file
// content; the key or a file error ends up in Errors.
TSettingsLoadResult LoadSettings(const std::string& path, TSettingsValues& values);

// Writes the twelve lines, each followed by CR LF, with line 4 protected (KeptPasswordLine, or
// empty, when the password is empty). A symbolic link is followed and its target saved; the
// new text goes to a temporary file beside that target and is renamed over it, so a failed save
// leaves the previous file intact. The file itself is rewritten in place, its old bytes held and
// put back when the write fails, when it has further hard links (all its names then see the new
// text) or when no temporary file can be made beside it (a folder this user cannot write).
// Something other than a regular file or a folder at the target (a FIFO, a device, a socket) is
// never replaced: "Cannot create file \"%s\". Not a regular file (a pipe or FIFO)".
// Throws ESettingsError with "Cannot create file \"%s\". %s" naming `path`, or with the key's
// error when the password cannot be protected.
void SaveSettings(const std::string& path, const TSettingsValues& values);

// The twelve lines that SaveSettings writes (line 4 already protected).
std::vector<std::string> SettingsLines(const TSettingsValues& values);

}  // namespace qvx
