#pragma once

// The option table of quenvarox-cli: one row per option with everything there is to know about
// it (its name, what it takes and in which unit, where the value goes, what it needs or
// excludes, its help). ParseCliOptions loops over the rows and --help is made from them, and so
// may anything else that lists the options (a manual page, shell completion).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"

namespace qvx {

inline constexpr TCliOption kNoOption = kCliOptionCount;

// What an option takes.
enum class TArgKind : std::uint8_t {
  Flag,      // no value
  Secret,    // no value: a line of standard input (Secret names its slot)
  Field,     // a settings field's text, over the file's (TCliOptions::Fields); no CR, LF, NUL
  Text,      // a text without CR, LF or NUL (a Repeats row: a list of them)
  Word,      // one word: not empty, no space, CR, LF or NUL
  Choice,    // one of Choices
  Number,    // a bare number in Unit, from Min to Max
  Duration,  // a time in seconds (ParseTimeMs) kept as milliseconds
  Endpoint,  // HOST:PORT, and with a DefaultPort also HOST
  Path,      // a file name, taken as given (the file is read later)
  File,      // a file name, readable when the command line is read (a Repeats row: a list)
  Files,     // the words after the option up to the next "--" one, one file each (not after "=")
};

// The unit of a Number row's bare number.
enum class TUnit : std::uint8_t { None, Milliseconds, Seconds, Days, Count };

// What a file argument names (for completion and the manual's wording).
enum class TFileType : std::uint8_t {
  None,
  Settings,     // a settings file (twelve lines)
  Pem,          // PEM
  PemOrPkcs12,  // PEM, or PKCS#12 by its ending (.p12, .pfx)
  Any,          // any file (an attachment)
};

// The groups of --help, in their order.
enum TCliSection {
  SC_Main,
  SC_Proxy,
  SC_Diagnostics,
  SC_Each,
  SC_Monitoring,
  SC_Arrival,
  kCliSectionCount
};

// A value a Choice row takes, and what it does (empty: the row's help says it).
struct TOptionChoice {
  std::string_view Value;
  std::string_view Help;
};

// The options a text names, "{0}" for the first; the names are put in when the text is shown,
// so that an option's name is written once, in its row.
struct TMentions {
  static constexpr std::size_t kMost = 8;
  constexpr TMentions() = default;
  constexpr TMentions(std::initializer_list<TCliOption> options) {
    for (TCliOption option : options) Options[Count++] = option;
  }
  TCliOption Options[kMost] = {};
  std::size_t Count = 0;
};

// Where a row's value goes. Flags set their bool, Field rows add to TCliOptions::Fields, Files
// rows append; Secret rows only count as given (their line fills the secret's slot).
using TOptionTarget =
    std::variant<std::monostate, bool TCliOptions::*, std::optional<std::string> TCliOptions::*,
                 std::string TSettingsValues::*, std::optional<std::int32_t> TCliOptions::*,
                 std::optional<int> TMonitoringLimits::*,
                 std::optional<double> TMonitoringLimits::*, std::optional<double> TCliOptions::*,
                 std::optional<TEndpoint> TCliOptions::*, std::optional<TStopLevel> TCliOptions::*,
                 std::vector<std::string> TCliOptions::*>;

struct TOptionRow;
// A further check of a Text or Field row's value, or of a Secret row's line: throws TUsageError
// naming the row, may rewrite the value (--host drops an IPv6 address's brackets).
using TValueCheck = void (*)(const TOptionRow& row, std::string& value);
// A refusal that depends on other options: the text after the row's name, empty when none.
using TOptionRefusal = std::string (*)(const TCliOptions& opts);

// A given row is checked once the whole command line is read, rows in table order: the option
// it needs, its files, the option it excludes, its length, then Refuse.
struct TOptionRow {
  TCliOption Id;
  std::string_view Name;  // "--timeout"
  TArgKind Kind;
  TCliSection Section;
  std::string_view Alias = {};  // another name of the same option ("--helo", "-h")
  // Given again it adds to its value (recipients, files, header lines); any other option that
  // takes a value may be given once.
  bool Repeats = false;
  std::string_view Metavar = {};  // "MS"; a Choice row without one shows its values ("4|4a|5")
  TOptionTarget Target = {};
  TCliSecret Secret = kCliSecretCount;  // Secret rows: the slot (and so the line's place)
  TUnit Unit = TUnit::None;             // Number rows: the unit and the range in it
  std::int64_t Min = 0;                 // (Seconds: above Min); Duration rows: seconds, as
  std::int64_t Max = 0;                 // Seconds rows
  std::span<const TOptionChoice> Choices = {};
  std::string_view DefaultPort = {};  // Endpoint rows: the port when left out; empty: required
  bool PortOptional = false;          // ... unless this is set: then left empty
  TFileType FileType = TFileType::None;
  std::size_t MaxBytes = 0;  // Text and Secret rows: the longest value; 0: no limit
  TValueCheck Check = nullptr;
  TCliOption Needs = kNoOption;         // given only with this option
  bool NeedsNamedTogether = false;      // its refusal names every such row needing the same option
  TCliOption Excludes = kNoOption;      // never given with this one
  std::string_view ExcludeReason = {};  // after "cannot be used together: "; empty: none
  TOptionRefusal Refuse = nullptr;
  // The help as --help shows it: "\n" between its lines (a manual joins them), then the choices
  // with their help, HelpAfterChoices, and an example command line ("\n  " continues it).
  std::string_view Help = {};
  std::string_view HelpAfterChoices = {};
  std::string_view Example = {};
  TMentions Mentions = {};  // the options Help, the choices, ExcludeReason and Example name
};

// A group of --help: its heading (none for the first), a paragraph under it, the column the
// help starts in, and an example after its rows.
struct TOptionSection {
  TCliSection Id;
  std::string_view Heading;
  std::string_view Intro;
  std::size_t Column;
  std::string_view Example = {};
  TMentions Mentions = {};
};

// One row per TCliOption, in enumeration order.
std::span<const TOptionRow> CliOptionTable();
const TOptionRow& OptionRow(TCliOption option);
// The row named `name` ("--timeout", without "=value") or aliased so; null for none.
const TOptionRow* FindOptionRow(std::string_view name);
// The known names nearest to an unknown `name`, for "did you mean": those it begins (at most
// three), else the one within a small edit distance; empty when none is near.
std::vector<std::string_view> NearestOptionNames(std::string_view name);
// Whether a Number row takes a time (a unit may follow the number), and the note its help gets:
// "(TIME: a bare number is milliseconds; or 500ms, 5s, 2m)".
bool TakesTime(const TOptionRow& row);
std::string TimeUnitNote(const TOptionRow& row);
// The row's names as listed: "-h, --help", "--ehlo, --helo"; the name alone without an alias.
std::string AliasAndName(const TOptionRow& row);
// One per TCliSection, in enumeration order.
std::span<const TOptionSection> CliOptionSections();
// The row whose line fills `slot`.
const TOptionRow& SecretRow(TCliSecret slot);

// Throws the TUsageError "NAME: why".
[[noreturn]] void RefuseValue(const TOptionRow& row, const std::string& why);

// `text` with each "{N}" replaced by the name of mentions' option N.
std::string ExpandMentions(std::string_view text, const TMentions& mentions);
// A row's metavariable, its choices' values when it has none.
std::string RowMetavar(const TOptionRow& row);

}  // namespace qvx
