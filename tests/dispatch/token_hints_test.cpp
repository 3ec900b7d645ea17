// What a run with a bearer token says when the token is refused: the error challenge's status
// and scope in words, the refusal without a challenge, and nothing of the token itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/transfer.h"
#include "diag/diagnostics.h"
#include "dispatch/session_runner.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx::test {
namespace {

// Runs a session up to the login with an OAuth token against a scripted server that refuses it,
// once for each kind of refusal. The observer passed in the options records the session, and both
// BuildHints and DiagnosticsJson read that one record afterwards. The hint is compared as a whole
// sentence, so a change of wording in the diagnostics has to be made here too.
const THintActions kActions{"<tls>",          "<starttls instead>", "<starttls>",
                            "<trust the CA>", "<ehlo name>",        "<plain auth>"};
const std::string kToken = "tok.en-under-test";

TEST(TokenHints, ErrorChallengeInWords) {
  struct TCase {
    const char* name;
    // Follows an "S: " in the script. With a challenge it spans three steps: the 334 with the JSON
    // in Base64, the client's empty line, which the server needs before it gives its verdict, and
    // the 535.
    std::string reply;  // the server's answer to AUTH XOAUTH2
    const char* hint;
  } const cases[] = {
      {"expired",
       "334 " + Base64Encode(R"({"status":"401","scope":"https://mail.example/"})") +
           "\nC: \nS: 535 5.7.8 no",
       "The server refused the OAuth 2.0 token (XOAUTH2: status \"401\", scope "
       "\"https://mail.example/\"): it has expired, was revoked or is not for this account. Get a "
       "new token with that scope."},
      {"scope missing",
       "334 " + Base64Encode(R"({"status":"insufficient_scope"})") + "\nC: \nS: 535 5.7.8 no",
       "The server refused the OAuth 2.0 token (XOAUTH2: status \"insufficient_scope\"): the "
       "token lacks the permission to send mail. Ask for a token with the mail scope."},
      {"no challenge", "535 5.7.8 Username and Password not accepted",
       "The server refused the OAuth 2.0 token (XOAUTH2: 535 5.7.8; 5.7.8 Authentication "
       "credentials invalid) without saying why: it may "
       "have expired, lack the scope for mail, or belong to another account than the user name "
       "given."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(mx::kEhlo + "S: 250 AUTH XOAUTH2 PLAIN\nC* AUTH XOAUTH2 \nS: " + c.reply +
                          "\n" + kQuitOk);
    TDeliveryObserver observer;
    TDeliveryOptions options;
    options.Observer = &observer;
    options.OAuthToken = &kToken;
    options.Configure = [](TSMTPSend& smtp) { smtp.Timeout = 3000; };
    TSessionRequest request;
    request.Host = "127.0.0.1";
    request.Port = server.PortText();
    request.UserName = "me@x";
    // A password is set and PLAIN is offered, yet the script has no step for a second login after
    // the refused token.
    request.Password = "pw";
    std::vector<TReportLine> report;
    EXPECT_FALSE(RunSession(request, SL_Auth, report, options));
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    const std::vector<std::string> hints = BuildHints(observer, kActions);
    EXPECT_NE(std::find(hints.begin(), hints.end(), c.hint), hints.end())
        << (hints.empty() ? "no hints" : hints.front());
    for (const std::string& hint : hints)
      EXPECT_EQ(hint.find("password is wrong"), std::string::npos);
    TDiagnosticsRun run;
    const std::string json = DiagnosticsJson(observer, run, kActions);
    EXPECT_EQ(json.find(kToken), std::string::npos);
    // The token travels inside a Base64 text, where a search for its plain form finds nothing.
    // "user=me@x" is 9 bytes, a multiple of 3, so its 12 encoded characters carry no padding and
    // are exactly how the encoded login begins.
    EXPECT_EQ(json.find(Base64Encode("user=me@x")), std::string::npos);
  }
}

}  // namespace
}  // namespace qvx::test
