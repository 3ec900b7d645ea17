#pragma once

// Where the secrets of a run come from besides lines piped to standard input: a terminal, where
// each is asked for with echo off, and a password manager's command (--password-command).

#include <chrono>
#include <string>

#include "app/settings.h"
#include "cli/options.h"

namespace qvx::cli {

// How long --password-command may take, an unlock typed on the terminal included.
inline constexpr std::chrono::seconds kPasswordCommandLimit{60};

// The secrets `opts` asks for into their slots: the password from --password-command, then the
// lines of `fd`. When `fd` is a terminal each line is asked for there (SecretPrompt, echo off,
// one line), else they are read as ReadCliSecrets reads them. Refusals are TUsageError naming
// the option.
void ReadSecrets(int fd, const TCliOptions& opts, TCliSecrets& secrets);

// The prompt for `slot` on a terminal: "Password for jana@smtp.example.com: ", with the user and
// host of `account` (the settings file with the command line over it), made safe for the
// terminal.
std::string SecretPrompt(TCliSecret slot, const TCliOptions& opts, const TSettingsValues& account);

// `prompt` on the terminal, then one line typed at `fd` with echo off (restored afterwards, also
// when a signal ends the program meanwhile), without its line end. `option` names the row in a
// refusal (nothing typed before the end of input, a line over 64 KiB).
std::string ReadTerminalSecret(int fd, const std::string& prompt, std::string_view option);

// Runs `command` with /bin/sh -c and returns the first line of its standard output (without its
// CR LF or LF). Its standard error is this program's; its standard input this program's when
// that is a terminal (for an unlock prompt), else /dev/null. It runs in a process group of its
// own, the terminal's foreground one meanwhile. Refused, naming `option`: a command that cannot
// start, ends with a status other than 0 or by a signal, prints no or an empty first line, or
// has not ended within `limit` (its process group is then killed).
std::string RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit,
                               std::string_view option);

}  // namespace qvx::cli
