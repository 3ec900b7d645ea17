#include "cli/options.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "cli/option_checks.h"
#include "cli/option_table.h"
#include "codec/strutil.h"

namespace qvx {

namespace {

// A row's value as read, in the form its target takes.
struct TArgValue {
  std::string Text;
  std::int64_t Whole = 0;
  double Seconds = 0;
  TEndpoint Endpoint;
  std::vector<std::string> Files;
};

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// "a, b or c" (`last`: " or ").
std::string JoinedList(const std::vector<std::string_view>& items, std::string_view last) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? last : ", ";
    text += items[i];
  }
  return text;
}

// Whole numbers: decimal digits only, no more of them than Max has, from Min to Max.
std::int64_t ParseWhole(const TOptionRow& row, const std::string& text) {
  const std::size_t digits = std::to_string(row.Max).size();
  const bool form = !text.empty() && text.size() <= digits &&
                    text.find_first_not_of("0123456789") == std::string::npos;
  const std::int64_t value = form ? std::stoll(text) : 0;
  if (form && value >= row.Min && value <= row.Max) return value;
  const std::string min = std::to_string(row.Min), max = std::to_string(row.Max);
  switch (row.Unit) {
    case TUnit::Days:
      RefuseValue(row, "expected whole days (" + min + " to " + max + "), got " + Quoted(text));
    default:
      RefuseValue(row, "expected a number from " + min + " to " + max + ", got " + Quoted(text));
  }
}

// The words of the command line, one option (and its value) at a time.
class TArgReader {
 public:
  explicit TArgReader(const std::vector<std::string>& args) : args_(args) {}

  // The next option's name, splitting off an "=value"; false at the end.
  bool Next(std::string_view& name) {
    if (next_ >= args_.size()) return false;
    name = args_[next_++];
    inline_.reset();
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      inline_ = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    return true;
  }

  TArgValue Read(const TOptionRow& row) {
    TArgValue value;
    switch (row.Kind) {
      case TArgKind::Flag:
      case TArgKind::Secret:
        if (inline_) throw TUsageError{std::string(row.Name) + " takes no value"};
        break;
      case TArgKind::Files:
        if (inline_) {
          throw TUsageError{std::string(row.Name) + " takes the files after it, not after \"=\""};
        }
        while (next_ < args_.size() && !std::string_view(args_[next_]).starts_with("--"))
          value.Files.push_back(args_[next_++]);
        break;
      case TArgKind::Path:
        value.Text = Raw(row);
        break;
      case TArgKind::File:
        value.Text = Raw(row);
        if (value.Text.empty() || !std::ifstream(value.Text)) {
          RefuseValue(row, "cannot read " + Quoted(value.Text));
        }
        break;
      case TArgKind::Word:
        value.Text = Raw(row);
        if (value.Text.empty() ||
            value.Text.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
          RefuseValue(row, "the name is empty or holds a space, CR, LF or NUL");
        }
        break;
      case TArgKind::Text:
      case TArgKind::Field:
        value.Text = Checked(row);
        if (row.Check != nullptr) row.Check(row, value.Text);
        break;
      case TArgKind::Choice:
        value.Text = Checked(row);
        ReadChoice(row, value.Text);
        break;
      case TArgKind::Number:
        if (row.Unit == TUnit::Seconds) {
          value.Seconds = ParseTime(row, Checked(row));
        } else if (row.Unit == TUnit::Milliseconds) {
          value.Whole = static_cast<std::int64_t>(ParseTime(row, Checked(row)));
        } else {
          value.Whole = ParseWhole(row, Checked(row));
        }
        break;
      case TArgKind::Duration:
        value.Whole = ParseTimeMs(row, Checked(row));
        break;
      case TArgKind::Endpoint: {
        std::optional<std::string_view> port;
        if (!row.DefaultPort.empty() || row.PortOptional) port = row.DefaultPort;
        value.Endpoint = ParseEndpoint(row.Name, Checked(row), port);
        break;
      }
    }
    return value;
  }

 private:
  std::string Raw(const TOptionRow& row) {
    if (inline_) return std::string(*inline_);
    if (next_ >= args_.size()) throw TUsageError{std::string(row.Name) + " needs a value"};
    return args_[next_++];
  }

  std::string Checked(const TOptionRow& row) {
    std::string text = Raw(row);
    if (HasLineBreakOrNul(text)) RefuseValue(row, "the value holds a line break (CR or LF)");
    return text;
  }

  static void ReadChoice(const TOptionRow& row, const std::string& text) {
    std::vector<std::string_view> values;
    for (const TOptionChoice& choice : row.Choices) {
      if (choice.Value == text) return;
      values.push_back(choice.Value);
    }
    RefuseValue(row, "expected " + JoinedList(values, " or ") + ", got " + Quoted(text));
  }

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;  // the word after the one read last
  std::optional<std::string_view> inline_;
};

// Puts a row's value where the row says; a value given twice is refused unless the row repeats.
void Apply(const TOptionRow& row, TArgValue&& value, TCliOptions& opts) {
  const bool takesValue = row.Kind != TArgKind::Flag && row.Kind != TArgKind::Secret;
  if (takesValue && !row.Repeats && opts.Has(row.Id)) {
    throw TUsageError{std::string(row.Name) +
                      (row.Alias.empty() ? "" : " (or " + std::string(row.Alias) + ")") +
                      " given twice: it takes one value, give it once"};
  }
  struct TAssign {
    TCliOptions& Opts;
    TArgValue& Value;
    TArgKind Kind;
    void operator()(std::monostate) const {}
    void operator()(bool TCliOptions::*flag) const { Opts.*flag = true; }
    void operator()(std::optional<std::string> TCliOptions::*text) const {
      Opts.*text = std::move(Value.Text);
    }
    void operator()(std::string TSettingsValues::*field) const {
      for (auto& [given, text] : Opts.Fields) {
        if (given != field) continue;
        // A repeated recipient option: its addresses join the field's list.
        if (!Value.Text.empty()) text += (text.empty() ? "" : ";") + Value.Text;
        return;
      }
      Opts.Fields.emplace_back(field, std::move(Value.Text));
    }
    void operator()(std::optional<std::int32_t> TCliOptions::*number) const {
      Opts.*number = static_cast<std::int32_t>(Value.Whole);
    }
    void operator()(std::optional<int> TMonitoringLimits::*days) const {
      Opts.Limits.*days = static_cast<int>(Value.Whole);
    }
    void operator()(std::optional<double> TMonitoringLimits::*seconds) const {
      Opts.Limits.*seconds = Value.Seconds;
    }
    void operator()(std::optional<double> TCliOptions::*seconds) const {
      Opts.*seconds = Value.Seconds;
    }
    void operator()(std::optional<TEndpoint> TCliOptions::*endpoint) const {
      Opts.*endpoint = std::move(Value.Endpoint);
    }
    void operator()(std::optional<TStopLevel> TCliOptions::*level) const {
      TStopLevel parsed{};
      if (!ParseProbeLevel(Value.Text, parsed)) {
        throw std::logic_error("the option table offers a level the runner lacks");
      }
      Opts.*level = parsed;
    }
    void operator()(std::vector<std::string> TCliOptions::*list) const {
      if (Kind != TArgKind::Files) {
        (Opts.*list).push_back(std::move(Value.Text));
        return;
      }
      for (std::string& file : Value.Files) (Opts.*list).push_back(std::move(file));
    }
  };
  std::visit(TAssign{opts, value, row.Kind}, row.Target);
  opts.Given.set(row.Id);
}

// What a given row needs of the others, in table order: the option it needs, its files, the
// option it excludes, its length, and what its own refusal says.
void CheckCombinations(const TCliOptions& opts) {
  const std::span<const TOptionRow> rows = CliOptionTable();
  for (const TOptionRow& row : rows) {
    if (!opts.Has(row.Id)) continue;
    if (row.Needs != kNoOption && !opts.Has(row.Needs)) {
      std::vector<std::string_view> names;
      for (const TOptionRow& other : rows)
        if (row.NeedsNamedTogether && other.NeedsNamedTogether && other.Needs == row.Needs)
          names.push_back(other.Name);
      throw TUsageError{(names.empty() ? std::string(row.Name) + " needs "
                                       : JoinedList(names, " and ") + " need ") +
                        std::string(OptionName(row.Needs))};
    }
    if (row.Kind == TArgKind::Files) {
      const auto& files = opts.*std::get<std::vector<std::string> TCliOptions::*>(row.Target);
      if (files.empty()) throw TUsageError{std::string(row.Name) + " needs at least one file"};
    }
    if (row.Excludes != kNoOption && opts.Has(row.Excludes)) {
      const std::string reason = ExpandMentions(row.ExcludeReason, row.Mentions);
      throw TUsageError{std::string(row.Name) + " and " + std::string(OptionName(row.Excludes)) +
                        " cannot be used together" + (reason.empty() ? "" : ": " + reason)};
    }
    if (row.MaxBytes > 0 && row.Kind == TArgKind::Text && !row.Repeats) {
      const auto& text = opts.*std::get<std::optional<std::string> TCliOptions::*>(row.Target);
      if (text && text->size() > row.MaxBytes) {
        RefuseValue(row, "longer than " + std::to_string(row.MaxBytes) + " bytes");
      }
    }
    if (row.Refuse != nullptr) {
      if (const std::string refusal = row.Refuse(opts); !refusal.empty()) {
        throw TUsageError{std::string(row.Name) + refusal};
      }
    }
  }
}

}  // namespace

TCliOptions ParseCliOptions(const std::vector<std::string>& args) {
  TCliOptions opts;
  TArgReader reader(args);
  std::string_view name;
  while (reader.Next(name)) {
    const TOptionRow* row = FindOptionRow(name);
    if (row == nullptr && !name.starts_with("-"))
      throw TUsageError{"unexpected argument " + std::string(name)};
    if (row == nullptr) {
      std::vector<std::string_view> near = NearestOptionNames(name);
      std::string message = "unknown option " + std::string(name);
      if (!near.empty()) message += " (did you mean " + JoinedList(near, " or ") + "?)";
      throw TUsageError{message};
    }
    Apply(*row, reader.Read(*row), opts);
  }
  CheckCombinations(opts);
  return opts;
}

std::vector<TCliSecret> TCliOptions::Secrets() const {
  std::vector<TCliSecret> slots;
  for (int slot = 0; slot < kCliSecretCount; ++slot)
    if (Has(SecretRow(static_cast<TCliSecret>(slot)).Id)) slots.push_back(TCliSecret(slot));
  return slots;
}

std::vector<std::string_view> TCliOptions::SecretOptions() const {
  std::vector<std::string_view> options;
  for (TCliSecret slot : Secrets()) options.push_back(SecretRow(slot).Name);
  return options;
}

// Looks at the ending only, in either case: "relay.p12" and "RELAY.PFX" both count. The file
// itself is not opened.
bool IsPkcs12Path(const std::string& path) {
  const std::string upper = UpperAscii(path);
  return upper.ends_with(".P12") || upper.ends_with(".PFX");
}

// Splits the text into a host and a rest that is either empty or starts with a colon, then reads
// the port from the rest. "[::1]:1080" gives host "::1" and rest ":1080"; "proxy" gives an empty
// rest and takes the default port, or throws when there is none. Only digits are accepted as a
// port here, so a service name, which --port allows, is refused.
TEndpoint ParseEndpoint(std::string_view option, std::string_view text,
                        std::optional<std::string_view> defaultPort) {
  const std::string expected = std::string(option) + ": expected HOST:PORT" +
                               (defaultPort ? " or HOST" : "") + ", got \"" + std::string(text) +
                               "\"";
  TEndpoint endpoint;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // A closing bracket at index 1 means "[]", a host with nothing in it.
    if (close == std::string_view::npos || close == 1) throw TUsageError{expected};
    endpoint.Host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) throw TUsageError{expected};
  } else {
    const std::size_t colon = text.find(':');
    // A second colon outside brackets leaves open where the address ends and the port begins, so
    // the text is refused and not guessed at.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      throw TUsageError{std::string(option) + ": write an IPv6 address as [ADDRESS]:PORT"};
    }
    endpoint.Host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (endpoint.Host.empty()) throw TUsageError{expected};
  // Only a missing colon leads to the default port. "proxy:" has the rest ":" and fails below for
  // its empty port.
  if (rest.empty()) {
    if (!defaultPort) throw TUsageError{expected};
    endpoint.Port = *defaultPort;
    return endpoint;
  }
  const std::string_view port = rest.substr(1);
  unsigned long number = 0;
  // Five digits at most keep the sum below 100000, so the loop cannot overflow.
  if (port.empty() || port.size() > 5) throw TUsageError{expected};
  for (char c : port) {
    if (c < '0' || c > '9') throw TUsageError{expected};
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number == 0 || number > 65535) {
    throw TUsageError{std::string(option) + ": the port must be 1 to 65535"};
  }
  // Written back from the number, which drops leading zeros: "00080" becomes "80".
  endpoint.Port = std::to_string(number);
  return endpoint;
}

std::vector<std::string> SplitSecretLines(const std::string& text,
                                          const std::vector<std::string_view>& options) {
  std::vector<std::string> secrets;
  secrets.reserve(options.size());
  std::size_t pos = 0;
  for (std::string_view option : options) {
    const TOptionRow* row = FindOptionRow(option);
    if (row == nullptr || row->Kind != TArgKind::Secret) {
      throw std::logic_error("no option of that name reads a secret");
    }
    if (pos >= text.size() && !(secrets.empty() && text.empty())) {
      throw TUsageError{std::string(option) + ": standard input ended before its line"};
    }
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    TWipeOnExit wipeLine(line);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.pop_back();
    if (HasLineBreakOrNul(line)) {
      throw TUsageError{std::string(option) + ": the password holds a line break or a zero byte"};
    }
    if (row->Check != nullptr) row->Check(*row, line);
    secrets.push_back(line);
  }
  if (pos < text.size()) {
    throw TUsageError{std::string(options.back()) +
                      ": standard input holds more lines than there are passwords to read"};
  }
  return secrets;
}

// Reads until the end of input, not just the number of lines needed, because surplus lines have to
// be noticed. On a terminal it therefore waits for end of file. Read errors and the size limit
// name the first option, as they cannot be tied to a particular line.
std::vector<std::string> ReadSecretLines(int fd, const std::vector<std::string_view>& options) {
  // Standard input stays untouched when no secret was asked for. The return also guarantees the at
  // least one option that front() here and back() in SplitSecretLines need.
  if (options.empty()) return {};
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string first(options.front());
  char buf[4096];
  std::string text;
  // Sized once: growing would leave copies of the secrets in freed buffers.
  text.reserve(kLimit + sizeof buf);
  TWipeOnExit wipeText(text);
  // The destructor clears the read buffer on every way out, exceptions included. explicit_bzero is
  // used because an ordinary memset on a buffer about to vanish may be optimized away.
  struct TWipeBuffer {
    char* Bytes;
    std::size_t Size;
    ~TWipeBuffer() { ::explicit_bzero(Bytes, Size); }
  } wipeBuf{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrived is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TUsageError{first + ": standard input cannot be read"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, which the reserved size allows for: the text holds at most 65536
    // bytes before a read and gains at most 4096, so it never exceeds the 69632 set aside and is
    // never reallocated.
    if (text.size() > kLimit) throw TUsageError{first + ": the input is too long"};
  }
  return SplitSecretLines(text, options);
}

void TCliSecrets::Wipe() {
  for (std::string& line : lines_) WipeSecret(line);
}

void ReadCliSecrets(int fd, const TCliOptions& opts, TCliSecrets& secrets) {
  const std::vector<TCliSecret> slots = opts.Secrets();
  std::vector<std::string> lines = ReadSecretLines(fd, opts.SecretOptions());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    secrets[slots[i]] = lines[i];
    WipeSecret(lines[i]);  // copied, not moved: a moved short string leaves its bytes behind
  }
  for (TCliSecret slot : slots) {
    const TOptionRow& row = SecretRow(slot);
    if (row.MaxBytes > 0 && secrets[slot].size() > row.MaxBytes) {
      RefuseValue(row, "longer than " + std::to_string(row.MaxBytes) + " bytes");
    }
  }
}

}  // namespace qvx
