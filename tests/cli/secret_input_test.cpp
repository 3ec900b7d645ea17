// Secrets from a terminal and from a password manager's command: the prompt on a real pty with
// the program as a user starts it, and the command's outcomes in process.

#include "cli/secret_input.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "cli/option_table.h"
#include "tests/support/smtpd_harness.h"

namespace qvx {
namespace {

using namespace std::chrono_literals;

// What the pty showed until `until` appeared (or the deadline passed).
std::string ReadUntil(int master, const std::string& until, std::chrono::milliseconds limit) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the child closed its side
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// The program on a terminal: it asks for the password there, does not echo it, takes one line,
// and leaves the terminal echoing again.
TEST(CliSecretInput, PasswordPromptOnATerminal) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  test::SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = "typed secret";
  test::SmtpdHarness smtpd(options);
  const std::string port = smtpd.PortText();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(QVX_CLI_PATH, QVX_CLI_PATH, "--host", "127.0.0.1", "--port", port.c_str(), "--user",
            "alice", "--password-stdin", "--plain-auth", "--stop-after", "auth",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string prompt = ReadUntil(master, ": ", 10s);
  EXPECT_NE(prompt.find("Password for alice@127.0.0.1: "), std::string::npos) << prompt;
  // Two lines at once: only the first is the password.
  const std::string typed = "typed secret\nsecond line\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const std::string after = ReadUntil(master, "Result : ", 20s);
  termios mode{};
  const bool read = ::tcgetattr(master, &mode) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << prompt << after;
  EXPECT_EQ((prompt + after).find("typed secret"), std::string::npos) << "echoed";
  EXPECT_NE(after.find("OK (stopped after auth"), std::string::npos) << after;
  EXPECT_TRUE(read && (mode.c_lflag & ECHO) != 0) << "the echo was left off";
  EXPECT_EQ(smtpd.AuthFailures(), "");
}

TEST(CliSecretInput, PromptsNameTheAccount) {
  TCliOptions opts = ParseCliOptions({"--user", "jana", "--host", "smtp.example.com", "--socks",
                                      "proxy.test", "--socks-user", "me", "--cert", "/etc/hosts"});
  TSettingsValues account;
  account.UserName = "jana";
  account.Host = "smtp.example.com";
  EXPECT_EQ(cli::SecretPrompt(CS_Password, opts, account), "Password for jana@smtp.example.com: ");
  EXPECT_EQ(cli::SecretPrompt(CS_Token, opts, account),
            "OAuth 2.0 token for jana@smtp.example.com: ");
  EXPECT_EQ(cli::SecretPrompt(CS_SocksPassword, opts, account),
            "SOCKS password for me@proxy.test: ");
  EXPECT_EQ(cli::SecretPrompt(CS_KeyPassword, opts, account), "Pass phrase for /etc/hosts: ");
  // A settings file's host is outside text: made safe before it reaches the terminal.
  account.Host = "evil\x1b[2Jhost";
  EXPECT_EQ(cli::SecretPrompt(CS_Password, opts, account), "Password for jana@evil\\x1b[2Jhost: ");
}

// A password manager's command: the first line of its output, or a usage error that says why;
// one that hangs is stopped at its limit.
TEST(CliSecretInput, PasswordCommand) {
  struct Case {
    const char* name;
    const char* command;
    std::string password;  // empty: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"FirstLineOnly", "printf 'pw one\\r\\nsecond\\n'", "pw one", ""},
      {"NoLineEnd", "printf 'last'", "last", ""},
      {"Fails", "echo pw; exit 4", "", "--password-command: the command failed (exit status 4)"},
      {"NoOutput", "true", "",
       "--password-command: the command printed no password (its first line is empty)"},
      {"Killed", "kill -9 $$", "", "--password-command: the command was ended by signal 9"},
      {"Hangs", "sleep 30", "",
       "--password-command: the command did not end within 1 s (it was stopped)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    std::string message;
    try {
      got = cli::RunPasswordCommand(c.command, 1s, "--password-command");
    } catch (const TUsageError& e) {
      message = e.Message;
    }
    EXPECT_EQ(got, c.password);
    EXPECT_EQ(message, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace qvx
