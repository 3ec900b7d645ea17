// quenvarox-cli: the window's test run without a window. Prints exactly the lines the report
// pane would show; exit status 0 = accepted, 1 = a stage failed, 2 = usage error or the mail
// could not be composed.

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "app/testrun.h"

namespace {

constexpr int kAccepted = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: quenvarox-cli [OPTION]...\n"
    "Sends one test mail as the window's \"Send test mail\" does and prints the lines its report\n"
    "pane would show.\n"
    "\n"
    "  --settings FILE   take the twelve fields from FILE and attach it to the mail\n"
    "                    (default: Setting.txt beside this program, when it exists)\n"
    "  --host HOST       SMTP server\n"
    "  --port PORT       SMTP port\n"
    "  --user NAME       user name for AUTH\n"
    "  --password-stdin  read the password from standard input (one line)\n"
    "  --starttls        use STARTTLS when the server offers it (\"AutoTSL\")\n"
    "  --tls             TLS from the first byte (\"FullSSL\")\n"
    "  --from ADDRESS    sender\n"
    "  --to LIST         recipients, separated by \";\"\n"
    "  --cc LIST         copy recipients\n"
    "  --bcc LIST        blind copy recipients\n"
    "  --subject TEXT    subject\n"
    "  --body TEXT       body line\n"
    "  --help            show this text\n"
    "\n"
    "A field given here overrides the one from the settings file. Exit status: 0 the server\n"
    "accepted the mail, 1 a stage failed (see the report), 2 usage error or the mail could not\n"
    "be composed.\n";

struct TUsageError {
  std::string Message;
};

struct TOptions {
  std::optional<std::string> SettingsPath;
  bool PasswordFromStdin = false;
  bool StartTls = false;
  bool Tls = false;
  bool Help = false;
  // Field overrides in the order given; a later one wins.
  std::vector<std::pair<std::string qvx::TSettingsValues::*, std::string>> Fields;
};

// Options that take a value and the field they fill. Proxy options can join this table.
struct TFieldOption {
  std::string_view Name;
  std::string qvx::TSettingsValues::*Field;
};
constexpr TFieldOption kFieldOptions[] = {
    {"--host", &qvx::TSettingsValues::Host},     {"--port", &qvx::TSettingsValues::Port},
    {"--user", &qvx::TSettingsValues::UserName}, {"--from", &qvx::TSettingsValues::From},
    {"--to", &qvx::TSettingsValues::To},         {"--cc", &qvx::TSettingsValues::CC},
    {"--bcc", &qvx::TSettingsValues::BC},        {"--subject", &qvx::TSettingsValues::Subject},
    {"--body", &qvx::TSettingsValues::Body},
};

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return std::string(*inlineValue);
      if (i + 1 >= argc) throw TUsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    auto flag = [&](bool& target) {
      if (inlineValue) throw TUsageError{std::string(arg) + " takes no value"};
      target = true;
    };

    if (arg == "--help")
      flag(opts.Help);
    else if (arg == "--password-stdin")
      flag(opts.PasswordFromStdin);
    else if (arg == "--starttls")
      flag(opts.StartTls);
    else if (arg == "--tls")
      flag(opts.Tls);
    else if (arg == "--settings")
      opts.SettingsPath = value();
    else {
      bool known = false;
      for (const TFieldOption& option : kFieldOptions) {
        if (arg != option.Name) continue;
        std::string text = value();
        if (HoldsLineBreakOrNul(text)) {
          throw TUsageError{std::string(arg) + ": the value holds a line break (CR or LF)"};
        }
        opts.Fields.emplace_back(option.Field, std::move(text));
        known = true;
        break;
      }
      if (!known) {
        throw TUsageError{arg.starts_with("-") ? "unknown option " + std::string(arg)
                                               : "unexpected argument " + std::string(arg)};
      }
    }
  }
  return opts;
}

// One line from standard input; its final LF (or CR LF) is not part of the password.
std::string ReadPasswordFromStdin() {
  constexpr std::size_t kLimit = 64 * 1024;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TUsageError{"--password-stdin: standard input cannot be read"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) throw TUsageError{"--password-stdin: the input is too long"};
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (HoldsLineBreakOrNul(text)) {
    throw TUsageError{"--password-stdin: the password holds a line break or a zero byte"};
  }
  return text;
}

void Warn(const std::string& message) {
  std::cerr << "quenvarox-cli: " << message << '\n';
}

int Run(int argc, char** argv) {
  TOptions opts = ParseOptions(argc, argv);
  if (opts.Help) {
    std::cout << kUsageText;
    return kAccepted;
  }

  qvx::TSettingsValues fields;
  std::string settingsPath = opts.SettingsPath.value_or(qvx::SettingsFilePath());
  if (opts.SettingsPath && !qvx::SettingsFileExists(settingsPath)) {
    throw TUsageError{"--settings: no file \"" + settingsPath + "\""};
  }
  const qvx::TSettingsLoadResult loaded = qvx::LoadSettings(settingsPath, fields);
  if (loaded.Unreadable) {
    Warn(loaded.Errors.front());
    return kUsage;
  }
  for (const std::string& message : loaded.Errors) Warn(message);
  if (loaded.PasswordWasClear) {
    // The file is attached to the mail: its clear password must leave it first.
    try {
      qvx::SaveSettings(settingsPath, fields);
    } catch (const std::exception& e) {
      Warn(std::string(e.what()) + " (the settings file holds a clear password; not sent)");
      return kUsage;
    }
  }

  for (const auto& [field, text] : opts.Fields) fields.*field = text;
  if (opts.PasswordFromStdin) fields.Password = ReadPasswordFromStdin();
  if (opts.StartTls) fields.AutoTLS = true;
  if (opts.Tls) fields.FullSSL = true;

  const qvx::TTestRunOutcome outcome = qvx::RunTestMail(fields, settingsPath);
  for (const std::string& line : outcome.PaneLines) std::cout << line << '\n';
  std::cout.flush();
  if (!outcome.Composed) {
    Warn(outcome.Error);
    return kUsage;
  }
  return outcome.Result ? kAccepted : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::StartUp();
  try {
    const int rc = Run(argc, argv);
    qvx::ShutDown();
    return rc;
  } catch (const TUsageError& e) {
    Warn(e.Message);
    std::cerr << "Try 'quenvarox-cli --help'.\n";
    return kUsage;
  } catch (const std::exception& e) {
    Warn(e.what());
    return kUsage;
  }
}
