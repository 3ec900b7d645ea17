// quenvarox-cli logging in with an OAuth 2.0 bearer token against the real server: each token
// mechanism offered alone and both together, the token accepted or refused with the server's
// error challenge, its status and scope in the hints and the JSON, and the token in no output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

// The test server accepts this one value, so any other token, such as "expired.token", is refused.
// It is one line without spaces, as --oauth2-token-stdin takes it.
constexpr const char* kToken = "ya29.a0AfH6SMB-q21.token_under_test";

// The token goes in through `input`, the program's standard input, and never through `args`.
TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input) {
  return RunCliProgram(QVX_CLI_PATH, args, input);
}

// `mechs` is the comma-separated list of mechanisms to offer. User and password are set as well as
// the token, so that cases offering PLAIN or LOGIN have a password account that the client must
// leave alone.
SmtpdHarness::Options TokenServer(const char* mechs) {
  SmtpdHarness::Options options;
  options.User = "me@example.test";
  options.Password = "pw";
  options.Mechs = mechs;
  options.Token = kToken;
  // A refused login then fails the run at AUTH, not after the mail went in without one.
  options.RequireAuth = true;
  return options;
}

// Each case runs the program twice against one server, first with text output and then with
// --json, so every server-side expectation counts two logins.
TEST(CliOAuth, TokenLoginAgainstTheRealServer) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  struct TCase {
    const char* name;
    const char* mechs;
    std::string token;
    int exit;
    // With both token mechanisms offered this is OAUTHBEARER whatever the server's order:
    // "XOAUTH2,OAUTHBEARER,PLAIN" and "OAUTHBEARER,XOAUTH2,PLAIN" both expect it.
    const char* mechanism;  // the one used
  } const cases[] = {
      {"OAUTHBEARER alone, accepted", "OAUTHBEARER", kToken, 0, "OAUTHBEARER"},
      {"XOAUTH2 alone, accepted", "XOAUTH2", kToken, 0, "XOAUTH2"},
      {"both offered, accepted with OAUTHBEARER", "XOAUTH2,OAUTHBEARER,PLAIN", kToken, 0,
       "OAUTHBEARER"},
      {"OAUTHBEARER alone, refused", "OAUTHBEARER", "expired.token", 8, "OAUTHBEARER"},
      {"XOAUTH2 alone, refused", "XOAUTH2", "expired.token", 8, "XOAUTH2"},
      {"both offered, refused: XOAUTH2 not tried after OAUTHBEARER", "OAUTHBEARER,XOAUTH2,PLAIN",
       "expired.token", 8, "OAUTHBEARER"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps mails and refusals of earlier cases out of the exact counts
    // below.
    SmtpdHarness smtpd(TokenServer(c.mechs));
    const std::vector<std::string> args = {"--host",
                                           "127.0.0.1",
                                           "--port",
                                           smtpd.PortText(),
                                           "--user",
                                           "me@example.test",
                                           "--from",
                                           "me@example.test",
                                           "--to",
                                           "you@example.test",
                                           "--timeout",
                                           "5000",
                                           "--oauth2-token-stdin",
                                           "--plain-auth",
                                           "--transcript"};
    const TCliOutcome text = RunCli(args, c.token + "\n");
    // --transcript stays in the list, so the JSON run also writes its transcript to standard error
    // and the loop below can check both runs alike.
    std::vector<std::string> jsonArgs = args;
    jsonArgs.push_back("--json");
    const TCliOutcome json = RunCli(jsonArgs, c.token + "\n");
    EXPECT_EQ(text.Exit, c.exit) << text.Out << text.Err;
    EXPECT_EQ(json.Exit, c.exit) << json.Out << json.Err;
    for (const TCliOutcome* run : {&text, &json}) {
      // The transcript must name the mechanism but mask what follows it, as in "C: AUTH XOAUTH2
      // ****".
      EXPECT_NE(run->Err.find(std::string("C: AUTH ") + c.mechanism + " ****"), std::string::npos)
          << run->Err;
      EXPECT_EQ((run->Out + run->Err).find(c.token), std::string::npos) << "the token leaked";
      EXPECT_EQ(run->Err.find("AUTH PLAIN"), std::string::npos) << "a password mechanism was used";
    }
    if (c.exit == 0) {
      // One mail from each of the two runs. The assertion ends the test on any other count, so
      // messages[0] is not read from an empty list.
      const auto messages = smtpd.WaitForMessages(2);
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(messages[0].Login, "me@example.test");
      // The checks after this expect refusals, which an accepted token does not cause.
      continue;
    }
    // The server saw the dummy response before its refusal, on every run, and one mechanism
    // per run.
    EXPECT_EQ(smtpd.AuthFailures(), std::string(c.mechanism) + " b'me@example.test'\n" +
                                        c.mechanism + " b'me@example.test'\n");
    const std::string hint = "hint: The server refused the OAuth 2.0 token (" +
                             std::string(c.mechanism) +
                             ": status \"invalid_token\", scope \"https://mail.quenvarox.test/\")";
    EXPECT_NE(text.Err.find(hint), std::string::npos) << text.Err;
    EXPECT_EQ(text.Err.find("password is wrong"), std::string::npos) << text.Err;
    // The match includes line breaks and indentation, so a change to the JSON layout or to the
    // order of status and scope fails here even when the values are right.
    EXPECT_NE(json.Out.find("\"oauth2_error\": {\n        \"status\": \"invalid_token\",\n"
                            "        \"scope\": \"https://mail.quenvarox.test/\""),
              std::string::npos)
        << json.Out;
  }
}

// The token sent is the one the server would accept, so the failure can only come from the offered
// mechanisms.
TEST(CliOAuth, TokenOnlyOfferedPasswordMechanismsTriesNoLogin) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd(TokenServer("PLAIN,LOGIN"));
  const TCliOutcome run =
      RunCli({"--host", "127.0.0.1", "--port", smtpd.PortText(), "--user", "me@example.test",
              "--stop-after", "auth", "--oauth2-token-stdin", "--transcript"},
             std::string(kToken) + "\n");
  EXPECT_EQ(run.Exit, 8) << run.Err;
  // The transcript shows even a masked AUTH command, so its absence means that none was sent.
  EXPECT_EQ(run.Err.find("C: AUTH"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("none of which takes an OAuth 2.0 token"), std::string::npos) << run.Err;
}

// No server is needed: bad usage exits with 2, while a failed connection to port 1 would exit with
// 3.
TEST(CliOAuth, UsageErrors) {
  struct TCase {
    // The first case supplies two input lines, one for each option, so the conflict is what gets
    // reported and not missing input.
    std::vector<std::string> args;
    std::string input;
    const char* message;
  } const cases[] = {
      {{"--password-stdin", "--oauth2-token-stdin"}, "a\nb\n", "cannot be used together"},
      {{"--oauth2-token-stdin"}, "\n", "--oauth2-token-stdin: the token line is empty"},
      {{"--oauth2-token-stdin"}, "two words\n", "holds a space"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "1", "--to", "x@y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TCliOutcome run = RunCli(args, c.input);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    // Matters for the third case, where the message must explain the refusal without quoting the
    // token; the other inputs never hold this text.
    EXPECT_EQ(run.Err.find("two words"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvx::test
