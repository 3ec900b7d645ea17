// The command line as users of other mail tools expect it, run as a child process against the
// real server (aiosmtpd) and the scripted one: logins held back without TLS, the default port by
// mode, --attach streamed from its file, SIZE checked before anything is named, a password
// from a command, and what a run lacks refused before it starts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/settings.h"
#include "tests/app/app_test_env.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/mail_reader.h"
#include "tests/support/read_only.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using test::SmtpdHarness;
using test::TCliOutcome;
using testing::TTempDir;
using testing::WriteFile;

TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& program = QVX_CLI_PATH) {
  return test::RunCliProgram(program, args, input);
}

std::vector<std::string> Fields(const std::string& port) {
  return {"--host", "127.0.0.1",         "--port", port,
          "--from", "from@example.test", "--to",   "to@example.test"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SmtpdHarness::Options Login(long sizeLimit = -1) {
  SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = "wonder land";
  options.SizeLimit = sizeLimit;
  return options;
}

// A server offering AUTH on a plain connection: without --plain-auth the password stays here and
// the run fails at AUTH with a hint naming the ways out; with it the login goes through. Asked
// for STARTTLS that is not offered, the run stops there either way.
TEST(CliHabits, PlainAuthBothWaysAgainstTheRealServer) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness::Options options = Login();
  options.Mechs = "PLAIN";  // the password itself on the line
  SmtpdHarness smtpd(options);
  const std::vector<std::string> login =
      Fields(smtpd.PortText()) +
      std::vector<std::string>{"--user", "alice", "--password-stdin", "--transcript"};

  const TCliOutcome held = RunCli(login, "wonder land\n");
  EXPECT_EQ(held.Exit, 8) << held.Out << held.Err;
  EXPECT_EQ(held.Err.find("C: AUTH"), std::string::npos) << held.Err;
  EXPECT_NE(held.Err.find("hint: The password was not sent: the connection has no TLS"),
            std::string::npos)
      << held.Err;
  for (const char* named : {"add --starttls", "use --tls", "add --plain-auth"})
    EXPECT_NE(held.Err.find(named), std::string::npos) << named;
  EXPECT_EQ(smtpd.AuthFailures(), "");
  EXPECT_TRUE(smtpd.WaitForMessages(1, 300).empty());

  const TCliOutcome sent =
      RunCli(login + std::vector<std::string>{"--plain-auth"}, "wonder land\n");
  EXPECT_EQ(sent.Exit, 0) << sent.Out << sent.Err;
  EXPECT_NE(sent.Err.find("C: AUTH PLAIN ****"), std::string::npos) << sent.Err;
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Login, "alice");

  const TCliOutcome startTls =
      RunCli(login + std::vector<std::string>{"--plain-auth", "--starttls"}, "wonder land\n");
  EXPECT_EQ(startTls.Exit, 7) << startTls.Err;
  EXPECT_EQ(startTls.Err.find("C: AUTH"), std::string::npos) << startTls.Err;
}

// The port by mode when none is given, said in the transcript.
TEST(CliHabits, TheDefaultPortOfEachModeIsSaid) {
  const struct {
    std::vector<std::string> mode;
    const char* port;
    const char* note;
  } cases[] = {
      {{}, "25", "no port given: 25, the default for no TLS"},
      {{"--starttls"}, "587", "no port given: 587, the default for STARTTLS"},
      {{"--tls"}, "465", "no port given: 465, the default for TLS from the first byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const TCliOutcome run =
        RunCli(std::vector<std::string>{"--server", "127.0.0.1", "--stop-after", "connect",
                                        "--connect-timeout", "1s", "--transcript"} +
               c.mode);
    EXPECT_NE(run.Err.find(c.note), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find(std::string("connecting to 127.0.0.1:") + c.port), std::string::npos)
        << run.Err;
  }
}

// What "Why" found running anyway: each is now a usage error naming what to give, before
// anything connects.
TEST(CliHabits, WhatARunLacksIsAUsageErrorBeforeAnyConnection) {
  FakeSmtpServer server(test::kAcceptOneMail);
  const std::string port = server.PortText();
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{}, "", "no SMTP server given: name it with --host HOST or --server HOST[:PORT]"},
      {{"--port", port, "--from", "a@x", "--to", "b@x"}, "", "no SMTP server given"},
      {{"--host", "127.0.0.1", "--port", port, "--from", "a@x"}, "", "no recipient given"},
      {{"--host", "127.0.0.1", "--port", port, "--to", "b@x"}, "", "no sender given"},
      {{"--host", "127.0.0.1", "--port", port, "--to", "b@x", "--stop-after", "rcpt"},
       "",
       "no sender given"},
      {Fields(port) + std::vector<std::string>{"--user", "jana"}, "",
       "a user name (--user) without a password or token"},
      {{"--host", "127.0.0.1", "--port", port, "--user", "jana", "--stop-after", "auth"},
       "",
       "a user name (--user) without a password or token"},
      {Fields(port) + std::vector<std::string>{"--starttls", "--tls"}, "",
       "--starttls and --tls cannot be used together"},
      {Fields(port) + std::vector<std::string>{"--from", "c@x"}, "", "--from given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const TCliOutcome run = RunCli(c.args, c.input);
    EXPECT_EQ(run.Exit, 2) << run.Err;
    EXPECT_TRUE(run.Out.empty()) << run.Out;
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
  }
  EXPECT_FALSE(server.Connected());
}

// The probes that stop before MAIL need no sender, no recipient and no password.
TEST(CliHabits, ProbesBelowMailNeedNeitherAddressesNorPassword) {
  FakeSmtpServer server(test::GreetEhlo("fake.test") + test::kQuitOk);
  const TCliOutcome run = RunCli(
      {"--server", "127.0.0.1:" + server.PortText(), "--user", "jana", "--stop-after", "ehlo"});
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(run.Exit, 0) << run.Err;
}

// Repeated and comma-separated recipients reach the envelope; --header and --attach reach the
// mail, after the settings file, read back by a mail reader.
TEST(CliHabits, RecipientsHeadersAndAttachmentsReachTheRealServer) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(Login());
  TTempDir dir;
  const std::string settings = dir.File("Setting.txt");
  TSettingsValues v;
  v.Subject = "attachments";
  SaveSettings(settings, v);
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  const std::string report = dir.File("report.pdf");
  WriteFile(report, bytes);
  const std::string notes = dir.File("notes.txt");
  WriteFile(notes, "plain notes\r\n");
  const TCliOutcome run =
      RunCli({"--settings", settings, "--server", "127.0.0.1:" + smtpd.PortText(), "--from",
              "from@example.test", "--to", "a@example.test, \"Doe, Jo\" <b@example.test>", "--to",
              "c@example.test", "--bcc", "d@example.test", "--attach", report, "--attach=" + notes,
              "--header", "X-Ticket: 4711", "--header", "Reply-To: desk@example.test"});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"a@example.test", "b@example.test",
                                                              "c@example.test", "d@example.test"}));
  EXPECT_NE(messages[0].Content.find("\r\nX-Ticket: 4711\r\n"), std::string::npos);
  EXPECT_NE(messages[0].Content.find("\r\nReply-To: desk@example.test\r\n"), std::string::npos);
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no mail reader";
  const auto back = test::ReadMailsWithPython({messages[0].Content});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].Defects.empty()) << back[0].Defects.front();
  EXPECT_EQ(back[0].FileNames,
            (std::vector<std::string>{"Setting.txt", "report.pdf", "notes.txt"}));
  ASSERT_EQ(back[0].Attachments.size(), 3u);
  EXPECT_EQ(back[0].Attachments[1], bytes);
  EXPECT_EQ(back[0].Attachments[2], "plain notes\r\n");
}

// A mail larger than the server's SIZE is not sent: MAIL fails here, naming both sizes, and no
// recipient, no DATA follows.
TEST(CliHabits, AnAttachmentOverTheServersSizeSendsNoData) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(Login(100000));
  TTempDir dir;
  const std::string big = dir.File("big.bin");
  WriteFile(big, std::string(200000, 'x'));
  const TCliOutcome over =
      RunCli(Fields(smtpd.PortText()) + std::vector<std::string>{"--attach", big, "--transcript"});
  EXPECT_EQ(over.Exit, 9) << over.Out << over.Err;
  EXPECT_EQ(over.Err.find("C: MAIL FROM"), std::string::npos) << over.Err;
  EXPECT_EQ(over.Err.find("C: RCPT"), std::string::npos);
  EXPECT_EQ(over.Err.find("C: DATA"), std::string::npos);
  EXPECT_NE(over.Err.find("C: QUIT"), std::string::npos);
  EXPECT_NE(over.Err.find("more than the 100000 bytes the server takes"), std::string::npos)
      << over.Err;
  EXPECT_NE(over.Err.find("hint: The mail is 27"), std::string::npos) << over.Err;
  EXPECT_TRUE(smtpd.WaitForMessages(1, 300).empty());
}

// A file that changes after the mail was made (here: cut to half while the server waits before
// its 354) leaves the message without its final dot; the DATA stage fails and the hint names the
// file.
TEST(CliHabits, AnAttachmentThatShrinksWhileSentLeavesOutTheDot) {
  TTempDir dir;
  const std::string file = dir.File("shrinks.bin");
  WriteFile(file, std::string(3 * 1024 * 1024, 'z'));
  FakeSmtpServer server(test::GreetEhlo("fake.test") +
                        "C: MAIL FROM:<from@example.test>\nS: 250 ok\n"
                        "C: RCPT TO:<to@example.test>\nS: 250 ok\n"
                        "C: DATA\nwait 700\nS: 354 go ahead\neof\n");
  std::atomic<bool> cut{false};
  std::thread cutter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server.Received().find("DATA\r\n") != std::string::npos) {
        cut = ::truncate(file.c_str(), 1024 * 1024) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const TCliOutcome run = RunCli(Fields(server.PortText()) +
                                 std::vector<std::string>{"--attach", file, "--transcript"});
  cutter.join();
  ASSERT_TRUE(cut);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(run.Exit, 11) << run.Out << run.Err;
  const std::string received = server.Received();
  EXPECT_EQ(received.find("\r\n.\r\n"), std::string::npos);
  EXPECT_NE(run.Err.find("hint: The message could not be made whole: the file \"" + file +
                         "\" ends after 1048"),
            std::string::npos)
      << run.Err;
}

// A password manager's command gives the password (its standard error shown); one that fails is
// a usage error before anything connects.
TEST(CliHabits, PasswordFromACommand) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(Login());
  const std::vector<std::string> login =
      Fields(smtpd.PortText()) + std::vector<std::string>{"--user", "alice", "--plain-auth"};
  const TCliOutcome good =
      RunCli(login + std::vector<std::string>{"--password-command",
                                              "echo unlocked >&2; printf 'wonder land\\nrest\\n'"});
  EXPECT_EQ(good.Exit, 0) << good.Err;
  EXPECT_NE(good.Err.find("unlocked"), std::string::npos) << good.Err;
  ASSERT_EQ(smtpd.WaitForMessages(1).size(), 1u);
  EXPECT_EQ(smtpd.Messages()[0].Login, "alice");

  const TCliOutcome failing =
      RunCli(login + std::vector<std::string>{"--password-command", "echo x; exit 3"});
  EXPECT_EQ(failing.Exit, 2) << failing.Err;
  EXPECT_NE(failing.Err.find("--password-command: the command failed (exit status 3)"),
            std::string::npos)
      << failing.Err;
  EXPECT_EQ(smtpd.Messages().size(), 1u);
}

// An installed program's folder is not writable: its settings are kept in the user's folder.
TEST(CliHabits, AProgramInAReadOnlyFolderReadsTheUsersSettings) {
  FakeSmtpServer server(test::kAcceptOneMail);
  TTempDir dir;
  const std::string folder = dir.File("bin");
  std::filesystem::create_directory(folder);
  const std::string program = folder + "/quenvarox-cli";
  std::filesystem::copy_file(QVX_CLI_PATH, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string config = dir.File("config");
  TSettingsValues v;
  v.Host = "127.0.0.1";
  v.Port = server.PortText();
  v.From = "from@example.test";
  v.To = "to@example.test";
  v.Body = "from the user's folder";
  std::filesystem::create_directories(config + "/quenvarox");
  SaveSettings(config + "/quenvarox/Setting.txt", v);
  const test::TReadOnly readOnly(folder);
  if (!readOnly.Active()) GTEST_SKIP() << "this file system cannot make a folder read-only";
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string kept = previous != nullptr ? previous : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const TCliOutcome run = RunCli({}, "", program);
  if (previous != nullptr) {
    ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  const std::vector<std::string> data = server.DataLines();
  EXPECT_NE(std::find(data.begin(), data.end(), "from the user's folder"), data.end());
}

TEST(CliHabits, VersionNamesTheProgramAndTheTlsLibrary) {
  const TCliOutcome run = RunCli({"--version"});
  EXPECT_EQ(run.Exit, 0);
  EXPECT_EQ(run.Out.rfind("quenvarox-cli " QVX_VERSION "\n", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("\nTLS: OpenSSL 3"), std::string::npos) << run.Out;
  const TCliOutcome help = RunCli({"-h"});
  EXPECT_EQ(help.Exit, 0);
  EXPECT_EQ(help.Out.rfind("Usage: quenvarox-cli", 0), 0u);
}

}  // namespace
}  // namespace qvx
