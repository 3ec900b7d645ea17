// quenvarox-cli as a user runs it: a child process with arguments and standard input, against
// the scripted SMTP server and the real one (aiosmtpd).

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "app/protect.h"
#include "app/settings.h"
#include "codec/stringlist.h"
#include "tests/app/app_test_env.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/odd_files.h"
#include "tests/support/read_only.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using test::SmtpdHarness;
using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;

using TCliRun = test::TCliOutcome;

// Runs the command-line program as a child process against a scripted or a real SMTP server and
// checks its exit status, its report, the mail that arrived and the settings file left on disk.
// The fixture gives a test its own folder and settings path, and Fields gives the arguments for a
// plain delivery. The server is started first, since its port goes into the arguments or the
// settings file, and is asked what it received once the child has ended. To find the attached
// settings file in a mail, the tests take out the line breaks with Unfolded and search for the
// Base64 form of the expected bytes.
TCliRun RunCli(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& program = QVX_CLI_PATH) {
  return test::RunCliProgram(program, args, input);
}

std::vector<std::string> OutLines(const TCliRun& run) {
  return run.Lines();
}

// Puts nothing between the lines, so Base64 text that was wrapped over several of them becomes one
// searchable string again.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// The encoded length counts the closing zero that libsodium writes, and the last resize drops it:
// three bytes give four characters in a buffer of five. An empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Drops CR and LF wherever they stand, so text from neighbouring lines runs together. That suits a
// search for a long Base64 string or a phrase within one line, but not a check of where lines
// begin.
std::string Unfolded(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// With requireAuth left false the server knows the account but also takes mail without a login, so
// a test that needs the login to have happened checks the message's Login.
SmtpdHarness::Options SmtpdOptions(std::string user, std::string password,
                                   bool requireAuth = false) {
  SmtpdHarness::Options options;
  options.User = std::move(user);
  options.Password = std::move(password);
  options.RequireAuth = requireAuth;
  return options;
}

const std::regex kTime("\\d\\d:\\d\\d:\\d\\d");

void ExpectAccepted(const TCliRun& run) {
  EXPECT_EQ(run.Exit, 0) << run.Err;
  const std::vector<std::string> lines = OutLines(run);
  // Guards the indexing below. When it fails, this helper returns but the calling test goes on.
  ASSERT_EQ(lines.size(), 5u) << run.Out;
  EXPECT_TRUE(std::regex_match(lines[0], kTime)) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"", "OK", "Result : ", "OK"}));
}

const std::string kAccepting = test::kAcceptOneMail;

// GoogleTest builds a new fixture for each test, so no settings file is carried over from one test
// to the next.
class Cli : public ::testing::Test {
 protected:
  TTempDir dir_;
  // Built from dir_, so it has to be declared after it. This is just a path: the file exists once
  // a test writes it.
  std::string settings_ = dir_.File("Setting.txt");

  // The order matters to callers: the host's value is at index 1, where the bracketed-address test
  // replaces it.
  static std::vector<std::string> Fields(const std::string& port) {
    return {"--host", "127.0.0.1",         "--port", port,
            "--from", "from@example.test", "--to",   "to@example.test"};
  }
};

TEST_F(Cli, AcceptedByTheScriptedServer) {
  FakeSmtpServer server(kAccepting);
  std::vector<std::string> args = Fields(server.PortText());
  // One option is written as --name=value and the other as two arguments, so both spellings are
  // covered.
  args.insert(args.end(), {"--subject=Hello there", "--body", "body line"});
  const TCliRun run = RunCli(args);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  ExpectAccepted(run);
  const std::vector<std::string> data = server.DataLines();
  // The mail's text begins with the form's fields in the order of the settings file's lines. The
  // empty places are user name and password, then the two copy fields, none of which is given
  // here.
  const std::vector<std::string> body = {"127.0.0.1",         server.PortText(), "", "",
                                         "from@example.test", "to@example.test", "", "",
                                         "Hello there",       "body line"};
  // The search needs all ten lines in a row, so a missing or moved field fails even if each value
  // occurs somewhere.
  EXPECT_NE(std::search(data.begin(), data.end(), body.begin(), body.end()), data.end());
}

// An IPv6 address may be written in brackets, as for the proxy options; the form's host field
// holds the address itself.
TEST_F(Cli, AcceptsABracketedIPv6Host) {
  FakeSmtpServer::Options options;
  options.IPv6 = true;
  FakeSmtpServer server(kAccepting, options);
  std::vector<std::string> args = Fields(server.PortText());
  // Replaces the value after --host; the port from Fields stays.
  args[1] = "[::1]";
  const TCliRun run = RunCli(args);
  ASSERT_TRUE(server.Finish()) << server.ProblemText() << run.Err;
  ExpectAccepted(run);
  const std::vector<std::string> data = server.DataLines();
  // Whole lines are compared, so "[::1]" left in its brackets would not match.
  const std::vector<std::string> hostAndPort = {"::1", server.PortText()};
  EXPECT_NE(std::search(data.begin(), data.end(), hostAndPort.begin(), hostAndPort.end()),
            data.end());
}

// The script expects exactly two recipients: the refused one and the Cc address. The second
// address of the To field must not be sent once the first was refused, or the dialogue leaves the
// script and Finish fails. The mail itself still goes out to the Cc address.
TEST_F(Cli, RefusedRecipientAtTheScriptedServer) {
  FakeSmtpServer server("\n" + test::GreetEhlo("fake.test") +
                        "C* MAIL FROM:\nS: 250 2.1.0 Sender ok\n"
                        "C: RCPT TO:<to@example.test>\nS: 550 5.1.1 No such user\n"
                        "C: RCPT TO:<cc@example.test>\nS: 250 2.1.5 Recipient ok\n" +
                        test::fake_test::kDataOk + test::fake_test::kQuitOk);
  std::vector<std::string> args = Fields(server.PortText());
  // The later --to takes the place of the one from Fields; the script has no room for a further
  // recipient.
  args.insert(args.end(),
              {"--to", "to@example.test; skipped@example.test", "--cc", "cc@example.test"});
  const TCliRun run = RunCli(args);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(run.Exit, 10);  // RCPT TO was the first stage refused
  const std::vector<std::string> lines = OutLines(run);
  // Time, empty line, error, OK, heading, then error and OK again: the run reports both the
  // refusal and the mail that was accepted after it.
  ASSERT_EQ(lines.size(), 7u) << run.Out;
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].rfind("SMTP ERROR: MailTo:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "OK");
  EXPECT_EQ(lines[4], "Result : ");
  EXPECT_EQ(lines[5], lines[2]);
  EXPECT_EQ(lines[6], "OK");
}

TEST_F(Cli, UnreachableServer) {
  const TCliRun run = RunCli(Fields(std::to_string(test::UnusedLoopbackPort())));
  EXPECT_EQ(run.Exit, 3);  // connect
  const std::vector<std::string> lines = OutLines(run);
  ASSERT_EQ(lines.size(), 5u) << run.Out;
  EXPECT_EQ(lines[1], "");
  // The literal is split because two question marks followed by a hyphen form a trigraph, which a
  // compiler that honours trigraphs would turn into a tilde.
  EXPECT_EQ(lines[2],
            "SMTP ERROR: Auth:??"
            "?-Other undefined Status");
  EXPECT_EQ(lines[3], "Result : ");
  EXPECT_EQ(lines[4], lines[2]);
}

TEST_F(Cli, RealServerGetsTheMailWithTheSettingsFileAttached) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(SmtpdOptions("alice", "wonder land"));
  TSettingsValues v;
  v.Host = "127.0.0.1";
  v.Port = smtpd.PortText();
  v.UserName = "alice";
  v.Password = "wonder land";
  v.From = "from@example.test";
  v.To = "to@example.test";
  v.BC = "hidden@example.test";
  v.Body = "from the file";
  SaveSettings(settings_, v);

  // Everything but the way of logging in comes from the file, so each value checked below must
  // have been read from it.
  const TCliRun run = RunCli({"--settings", settings_, "--plain-auth"});
  ExpectAccepted(run);
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Login, "alice");
  // The envelope carries the blind copy as a recipient like any other, after the To address.
  EXPECT_EQ(messages[0].Recipients,
            (std::vector<std::string>{"to@example.test", "hidden@example.test"}));
  const std::string content = Unfolded(messages[0].Content);
  // The blind copy is in the envelope only: the attached file goes out with its line 8 empty
  // (the file itself keeps it), and the body's field list leaves it out.
  const std::string file = ReadFile(settings_);
  EXPECT_NE(file.find("\r\nhidden@example.test\r\n"), std::string::npos);
  EXPECT_NE(content.find(Base64(SettingsTextWithoutBcc(file))), std::string::npos);
  EXPECT_NE(content.find("from the file"), std::string::npos);
  EXPECT_EQ(messages[0].Content.find("hidden"), std::string::npos) << messages[0].Content;
  EXPECT_EQ(messages[0].Content.find("wonder land"), std::string::npos);
}

TEST_F(Cli, PasswordFromStdinAndAClearPasswordLeavesTheFileFirst) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(SmtpdOptions("bob", "from stdin"));
  WriteFile(settings_, "127.0.0.1\r\n" + smtpd.PortText() +
                           "\r\nbob\r\nold clear pw\r\nfrom@example.test\r\nto@example.test\r\n"
                           "\r\n\r\nSubject\r\nBody\r\nFalse\r\nFalse\r\n");
  const TCliRun run =
      RunCli({"--settings", settings_, "--password-stdin", "--plain-auth"}, "from stdin\n");
  ExpectAccepted(run);
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Login, "bob");
  // The file went out with its password protected, never in the clear.
  EXPECT_EQ(ReadFile(settings_).find("old clear pw"), std::string::npos);
  EXPECT_TRUE(IsProtectedLine(TStringList::FromText(ReadFile(settings_))[3]));
  // The attachment equals the file as it is now, so the password was sealed before the file was
  // read for sending. With no blind copy in it, the file goes out unchanged.
  EXPECT_NE(Unfolded(messages[0].Content).find(Base64(ReadFile(settings_))), std::string::npos);
}

TEST_F(Cli, RefusedByTheRealServer) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(SmtpdOptions("alice", "pw", true));
  const TCliRun run = RunCli(Fields(smtpd.PortText()));
  EXPECT_EQ(run.Exit, 9) << run.Out << run.Err;  // MAIL FROM refused without login
  const std::vector<std::string> lines = OutLines(run);
  // At least four lines are needed for the indexing below; the exact length of the report is not
  // checked here.
  ASSERT_GE(lines.size(), 4u) << run.Out;
  EXPECT_EQ(lines[2].rfind("SMTP ERROR: MailFrom:", 0), 0u) << run.Out;
  // The recipient is tried even after the sender was refused, and both refusals are reported. The
  // exit status names the first one.
  EXPECT_EQ(lines[3].rfind("SMTP ERROR: MailTo:", 0), 0u) << run.Out;
  EXPECT_TRUE(smtpd.Messages().empty());
}

TEST_F(Cli, SettingsBesideTheProgramAreTheDefault) {
  FakeSmtpServer server(kAccepting);
  // The copy stands in the same folder as settings_, so the program finds Setting.txt beside
  // itself without --settings.
  const std::string program = dir_.File("quenvarox-cli");
  std::filesystem::copy_file(QVX_CLI_PATH, program);
  // Makes sure that the copy can be executed by its owner, whatever permissions came with the
  // original.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  TSettingsValues v;
  v.Host = "127.0.0.1";
  v.Port = server.PortText();
  v.From = "from@example.test";
  v.To = "to@example.test";
  v.Body = "beside the program";
  SaveSettings(settings_, v);
  // The option replaces the file's subject for this run, while the body still comes from the file;
  // both are looked for below.
  const TCliRun run = RunCli({"--subject", "overridden"}, "", program);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  ExpectAccepted(run);
  const std::vector<std::string> data = server.DataLines();
  EXPECT_NE(std::find(data.begin(), data.end(), "beside the program"), data.end());
  EXPECT_NE(std::find(data.begin(), data.end(), "overridden"), data.end());
}

// The settings file's port is held to what --port takes: a port that is no port is a usage error
// naming the file and its line, and nothing is reached. (Port P + 65536 was once taken as port
// P, then failed the connect as "Invalid argument".)
TEST_F(Cli, APortInTheSettingsThatNamesNoPortIsRefusedByName) {
  FakeSmtpServer server(kAccepting);
  TSettingsValues v;
  v.Host = "127.0.0.1";
  // Cut down to 16 bits this number is the server's real port again: 2525 + 65536 = 68061, which
  // wraps to 2525. A program that cut it would reach the server, and the Connected check below
  // would fail.
  v.Port = std::to_string(server.Port() + 65536);
  v.From = "from@example.test";
  v.To = "to@example.test";
  SaveSettings(settings_, v);
  const TCliRun run = RunCli({"--settings", settings_, "--transcript"});
  EXPECT_EQ(run.Exit, 2) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("\"" + settings_ +
                         "\", line 2 (the port): expected a port number from 1 to 65535 or a "
                         "service name, got \"" +
                         v.Port + "\""),
            std::string::npos)
      << run.Err;
  EXPECT_FALSE(server.Connected());
}

TEST_F(Cli, UsageErrors) {
  std::filesystem::create_directory(dir_.File("folder"));
  struct TCase {
    std::vector<std::string> args;
    std::string input;
    std::string named;  // what the message on standard error must name
  };
  const std::string kEmptyPassword =
      "--password-stdin: the password line on standard input is empty";
  // A vector and not an array, because the odd files are added after the fixed rows. No row names
  // a complete delivery: each must be refused while arguments and inputs are read. The input with
  // a zero byte gives its length, 8, or it would end at "nul".
  std::vector<TCase> cases = {
      {{"--host", "a\nb"}, "", "--host"},
      {{"--subject=a\rb"}, "", "--subject"},
      {{"--body", "x\r\n"}, "", "--body"},
      {{"--password-stdin"}, "line one\nline two\n", "--password-stdin"},
      {{"--password-stdin"}, std::string("nul\0byte", 8), "--password-stdin"},
      {{"--password", "secret"}, "", "unknown option --password"},
      {{"--port"}, "", "--port needs a value"},
      {{"--port", "0"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--port", "70000"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--port", "99999"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--port", "68061"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--port", "25x"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--port=-1"}, "", "--port: expected a port number from 1 to 65535"},
      {{"--host", "[::1"}, "", "--host: expected HOST or [IPV6-ADDRESS]"},
      {{"--host", "[::1]:25"}, "", "--host: expected HOST or [IPV6-ADDRESS]"},
      {{"--host", "[]"}, "", "--host: expected HOST or [IPV6-ADDRESS]"},
      {{"--tls=yes"}, "", "--tls takes no value"},
      {{"stray"}, "", "unexpected argument stray"},
      {{"--settings", dir_.File("none.txt")}, "", "none.txt"},
      {{"--settings", dir_.File("folder")}, "", "Cannot open file"},
      // A pipe (here: standard input) is no settings file either.
      {{"--settings", "/dev/stdin"}, "h\r\n", "Not a regular file (a pipe or FIFO)"},
      // An empty password line is a mistake, not an empty password.
      {{"--password-stdin"}, "", kEmptyPassword},
      {{"--password-stdin"}, "\r\n", kEmptyPassword},
  };
  // Only a regular file of bounded size: a FIFO neither blocks nor a device floods.
  for (const test::TOddFile& odd : test::OddFiles(dir_, kMaxSettingsFileBytes))
    cases.push_back({{"--settings", odd.Path}, "", odd.Path + "\". " + odd.Reason});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.named);
    const TCliRun run = RunCli(c.args, c.input);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_TRUE(run.Out.empty()) << run.Out;
    // The message must name the option or file at fault; the words around it are left open.
    EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
  }
}

// A settings file with a clear password in a folder this user cannot write: sealed in place
// when the file itself is writable, so the mail carries the sealed file; else never sent.
TEST_F(Cli, ClearPasswordOnAReadOnlyPlaceIsSealedOrNeverSent) {
  for (const bool fileWritable : {true, false}) {
    SCOPED_TRACE(fileWritable ? "writable file, read-only folder" : "read-only file and folder");
    // A new folder for each pass, since the place made read-only by the first pass would get in
    // the way of the second.
    TTempDir dir;
    // The password logs in: an accepted run with a password needs a login that succeeded.
    std::string script = kAccepting;
    // Replaces the one-line EHLO reply, 17 characters with its line end, by one that offers AUTH
    // PLAIN, and adds the login that follows. If that line ever changes in the shared script, find
    // returns npos and replace throws, so the count and the text have to be changed together.
    script.replace(script.find("S: 250 fake.test\n"), 17,
                   "S: 250-fake.test\nS: 250 AUTH PLAIN\nC* AUTH PLAIN \nS: 235 2.7.0 ok\n");
    FakeSmtpServer server(script);
    const test::TReadOnlyPlace place(
        dir,
        "127.0.0.1\r\n" + server.PortText() +
            "\r\n\r\nclear-pw\r\nfrom@example.test\r\nto@example.test\r\n\r\n\r\n"
            "Subject\r\nBody\r\nFalse\r\nFalse\r\n",
        fileWritable);
    // Where the write protection does not take hold, neither case can be shown, so the test is
    // skipped.
    if (!place.Active()) GTEST_SKIP() << "this file system cannot make a file or folder read-only";
    const std::string& path = place.File();

    const TCliRun run = RunCli({"--settings", path, "--plain-auth"});
    if (fileWritable) {
      ASSERT_TRUE(server.Finish()) << server.ProblemText();
      ExpectAccepted(run);
      const std::string bytes = ReadFile(path);
      EXPECT_EQ(bytes.find("clear-pw"), std::string::npos);
      // The file was sealed before it was attached: the mail holds the same bytes that are on disk
      // after the run.
      EXPECT_NE(Unfolded(Joined(server.DataLines())).find(Base64(bytes)), std::string::npos);
    } else {
      EXPECT_EQ(run.Exit, 2) << run.Err;
      EXPECT_NE(run.Err.find("not sent"), std::string::npos) << run.Err;
      EXPECT_FALSE(server.Connected());
      // The refused run leaves the file as it was, clear password included, and the server was not
      // even contacted.
      EXPECT_NE(ReadFile(path).find("clear-pw"), std::string::npos);
    }
  }
}

// STARTTLS asked for from a real server that does not offer it: with a password nothing of it
// is sent (no login reaches the server, no mail is taken) and the run fails at STARTTLS;
// without one the mail goes through in clear and the exit status still says so.
TEST_F(Cli, StartTlsNotOfferedByTheRealServer) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  for (const bool credentials : {true, false}) {
    SCOPED_TRACE(credentials ? "with credentials" : "without credentials");
    SmtpdHarness smtpd(SmtpdOptions("alice", "wonder land"));
    std::vector<std::string> args = Fields(smtpd.PortText());
    // The transcript goes to standard error, where the check for "C: AUTH" below can see whether a
    // login was tried.
    args.insert(args.end(), {"--starttls", "--transcript"});
    if (credentials) args.insert(args.end(), {"--user", "alice", "--password-stdin"});
    const TCliRun run = RunCli(args, credentials ? "wonder land\n" : "");
    // The same status in both passes, although without a password the mail is delivered: the
    // STARTTLS stage counts as failed either way.
    EXPECT_EQ(run.Exit, 7) << run.Out << run.Err;
    if (credentials) {
      EXPECT_NE(run.Err.find("hint: STARTTLS was asked for but the server did not offer it: the "
                             "password was not sent"),
                std::string::npos)
          << run.Err;
      EXPECT_EQ(run.Err.find("C: AUTH"), std::string::npos) << run.Err;
      // at() throws when the report is too short, which GoogleTest records as a failure instead of
      // reading past the end.
      EXPECT_EQ(OutLines(run).at(2).rfind("SMTP ERROR: Auth:", 0), 0u) << run.Out;
      // Waits up to half a second for a mail that must not come, so that a late delivery would
      // still be noticed.
      EXPECT_TRUE(smtpd.WaitForMessages(1, 500).empty());
      EXPECT_EQ(smtpd.AuthFailures(), "");
    } else {
      EXPECT_NE(run.Err.find("the mail went over the connection in clear"), std::string::npos)
          << run.Err;
      const auto messages = smtpd.WaitForMessages(1);
      ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
      EXPECT_EQ(messages[0].Login, "");
    }
  }
}

TEST_F(Cli, HelpListsTheOptions) {
  const TCliRun run = RunCli({"--help"});
  EXPECT_EQ(run.Exit, 0);
  for (const char* option :
       {"--settings", "--host", "--port", "--user", "--password-stdin", "--starttls", "--tls",
        "--from", "--to", "--cc", "--bcc", "--subject", "--body"}) {
    // A plain search in the whole help text, with the option's name shown if it is missing.
    EXPECT_NE(run.Out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace qvx
