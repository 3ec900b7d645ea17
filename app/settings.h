#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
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

  bool operator==(const TSettingsValues&) const = default;
};

// A settings file that cannot be read or written; the message is the text for the error box.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t SettingsLineCount = 12;

// "<folder of /proc/self/exe>/Setting.txt". The product has no other location.
std::string SettingsFilePath();

// True when anything is at `path` (a directory too: reading it then fails with a message).
bool SettingsFileExists(const std::string& path);

struct TSettingsLoadResult {
  bool Found = false;         // something exists at the path
  bool Unreadable = false;    // it could not be read: nothing was loaded
  std::size_t LinesUsed = 0;  // lines taken into the values, 0..12
  // Line 4 held a password in the clear: the caller saves at once, so the clear text leaves the
  // disk (also after a short file).
  bool PasswordWasClear = false;
  // Texts for the error box, in the order they arose: "Cannot open file ...", the text of a
  // protected line that does not open (the password then stays empty), "List index out of
  // bounds (N)" with the zero-based number of the first missing line.
  std::vector<std::string> Errors;
};

// Fills `values` line by line from the file at `path`; `values` holds the design values on entry
// and every control after the first missing line keeps its value. Lines split at CR LF, bare CR
// and bare LF, text ends at a zero byte, lines after the twelfth are ignored. Line 11/12 set the
// flag only when exactly "True". An empty line 4 is an empty password. Never throws for file
// content; the key or a file error ends up in Errors.
TSettingsLoadResult LoadSettings(const std::string& path, TSettingsValues& values);

// Writes the twelve lines, each followed by CR LF, with line 4 protected (empty when the password
// is empty), to a temporary file beside `path` and renames it over `path`, so a failed save
// leaves the previous file intact. Throws ESettingsError with "Cannot create file \"%s\". %s"
// naming `path`, or with the key's error when the password cannot be protected.
void SaveSettings(const std::string& path, const TSettingsValues& values);

// The twelve lines that SaveSettings writes (line 4 already protected).
std::vector<std::string> SettingsLines(const TSettingsValues& values);

}  // namespace qvx
