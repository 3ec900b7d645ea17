// Bearer-token logins: the exact initial responses, the error challenge answered with the
// dummy response, the choice between the two mechanisms, and no password mechanism with a token.

#include "smtp/oauth.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/transfer.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

// The expected lines below spell this token out again, so a new value has to be entered in all
// three places.
constexpr const char* kToken = "tok.en-1";
// {"status":"invalid_token","scope":"https://mail.example/","schemes":"bearer"}
constexpr const char* kErrorChallenge =
    "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJodHRwczovL21haWwuZXhhbXBsZS8iLCJzY2hlbWVzIjoi"
    "YmVhcmVyIn0=";

// The encoded text holds the port the client connected to, so the line can only be built once the
// server has one. The literal is split before "auth" because a hex escape takes every hex digit
// that follows: "\x01a" would become the single byte 0x1A.
std::string OAuthBearerLine(const std::string& port) {
  return "AUTH OAUTHBEARER " +
         Base64Encode("n,a=me@x,\x01host=127.0.0.1\x01port=" + port +
                      "\x01"
                      "auth=Bearer tok.en-1\x01\x01") +
         "\r\n";
}
// This form carries neither host nor port and can be a constant. The closing CRLF makes a search
// for it match the whole command, with nothing after the Base64.
const std::string kXOAuth2Line = "AUTH XOAUTH2 " +
                                 Base64Encode(
                                     "user=me@x\x01"
                                     "auth=Bearer tok.en-1\x01\x01") +
                                 "\r\n";

// The scripts match only the start of the AUTH line ("C*"), since the port inside the Base64 is
// not known when the table is written. sentLine names the full line that is compared afterwards.
struct TTokenCase {
  const char* name;
  std::string script;  // after the greeting and "C: EHLO client.test"
  bool authDone;
  const char* sentLine;  // "bearer", "xoauth2" or "" (no AUTH line at all)
  const char* status;    // the decoded error status; "" when no challenge came
};

class SMTPTokenLogin : public ::testing::Test {
 protected:
  // Records what the client told its trace about a refused token.
  struct TErrors : TSmtpTrace {
    // Grows by one "mechanism status scope;" entry a call, so an empty string means the client
    // reported no error.
    std::string Told;
    void LoginErrorRead(const std::string& mechanism, const std::string& status,
                        const std::string& scope, const std::string&) override {
      Told += mechanism + " " + status + " " + scope + ";";
    }
  };
};

TEST_F(SMTPTokenLogin, MechanismChoiceAndErrorChallenge) {
  const TTokenCase cases[] = {
      {"OAUTHBEARER accepted",
       "S: 250-mx\nS: 250 AUTH OAUTHBEARER\nC* AUTH OAUTHBEARER \nS: 235 2.7.0 ok\n", true,
       "bearer", ""},
      {"both offered: OAUTHBEARER is taken, XOAUTH2 never tried",
       "S: 250-mx\nS: 250 AUTH XOAUTH2 PLAIN OAUTHBEARER\nC* AUTH OAUTHBEARER \nS: 535 5.7.8 no\n",
       false, "bearer", ""},
      {"XOAUTH2 alone", "S: 250-mx\nS: 250 AUTH XOAUTH2\nC* AUTH XOAUTH2 \nS: 235 ok\n", true,
       "xoauth2", ""},
      {"OAUTHBEARER error challenge: the dummy response is ^A",
       std::string("S: 250-mx\nS: 250 AUTH OAUTHBEARER\nC* AUTH OAUTHBEARER \nS: 334 ") +
           kErrorChallenge + "\nC: AQ==\nS: 535 5.7.8 invalid\n",
       false, "bearer", "invalid_token"},
      {"XOAUTH2 error challenge: the dummy response is an empty line",
       std::string("S: 250-mx\nS: 250 AUTH XOAUTH2\nC* AUTH XOAUTH2 \nS: 334 ") + kErrorChallenge +
           "\nC: \nS: 535 5.7.8 invalid\n",
       false, "xoauth2", "invalid_token"},
      {"a 334 that is no JSON is still answered and refused",
       "S: 250-mx\nS: 250 AUTH XOAUTH2\nC* AUTH XOAUTH2 \nS: 334 bm9wZQ==\nC: \nS: 535 no\n", false,
       "xoauth2", ""},
      {"password mechanisms only: nothing sent, the password never used",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN CRAM-MD5\n", false, "", ""},
      {"XOAUTH is no XOAUTH2", "S: 250-mx\nS: 250 AUTH XOAUTH\n", false, "", ""},
  };
  for (const TTokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(kGreetEhlo + c.script);
    auto smtp = ClientFor(server);
    TErrors errors;
    // The client keeps a pointer to errors, which is declared later and would be destroyed first.
    // The explicit reset below frees the client while the trace still exists.
    smtp->Trace = &errors;
    smtp->UserName = "me@x";
    // Set on purpose: with a token present the client must not fall back to the password, even
    // where only PLAIN, LOGIN and CRAM-MD5 are offered.
    smtp->Password = "never-sent";
    smtp->OAuthToken = kToken;
    EXPECT_TRUE(smtp->OpenSession());
    EXPECT_EQ(smtp->AuthDone(), c.authDone);
    EXPECT_EQ(smtp->OAuthError().Status, c.status);
    // The trace is told exactly when a status was decoded. The 334 that is no JSON gets its dummy
    // response but leaves both the status and the trace empty.
    EXPECT_EQ(errors.Told.empty(), std::string(c.status).empty()) << errors.Told;
    const std::string port = server.PortText();
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
    const std::string received = server.Received();
    const std::string sentLine = c.sentLine;
    // With no line expected, the bare word "AUTH" is searched for instead, so that any login
    // command at all would be found.
    const std::string expected = sentLine == "bearer"    ? OAuthBearerLine(port)
                                 : sentLine == "xoauth2" ? kXOAuth2Line
                                                         : "AUTH";
    // One comparison serves both ways: a named line must be present, and for "" the word must be
    // absent.
    EXPECT_EQ(received.find(expected) != std::string::npos, !sentLine.empty()) << received;
    // The length 16 is needed because the text starts with a NUL: 1 + 4 for "me@x" + 1 + 10 for
    // the password. Without it the string would be empty and the search would always match.
    EXPECT_EQ(received.find(Base64Encode(std::string("\0me@x\0never-sent", 16))),
              std::string::npos);
  }
}

TEST_F(SMTPTokenLogin, UnfitTokenIsNotSent) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250-mx\nS: 250 AUTH OAUTHBEARER\n");
  auto smtp = ClientFor(server);
  smtp->UserName = "me@x";
  // OAUTHBEARER is offered and a user name is set, so the space in the token is the only reason
  // left for not logging in.
  smtp->OAuthToken = "two words";
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->AuthDone());
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_NE(smtp->ResultString().find("token holds a space"), std::string::npos);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

// A refused text yields no partial result. In the trailing-bytes case the status "x" is complete
// before the error, yet Status is expected to be empty.
TEST(OAuthError, DecodesTheChallengeObject) {
  struct TCase {
    const char* name;
    std::string json;
    // Tells an empty object, which is valid, from broken input: both leave status and scope empty.
    bool valid;
    const char* status;
    const char* scope;
  } const cases[] = {
      {"typical",
       R"({"status":"invalid_token","scope":"https://mail.example/","schemes":"bearer"})", true,
       "invalid_token", "https://mail.example/"},
      {"numeric status, spaces, nested and escaped members",
       "{ \"status\" : 401, \"x\": {\"a\": [1, true, null]}, \"scope\": \"a\\/b \\u00e9\" }", true,
       "401", "a/b \xc3\xa9"},
      {"empty object", "{}", true, "", ""},
      {"not an object", "[\"status\"]", false, "", ""},
      {"cut off", R"({"status":"invalid_tok)", false, "", ""},
      {"trailing bytes", R"({"status":"x"} y)", false, "", ""},
      {"deep nesting is refused, not recursed without end",
       "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", false, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TOAuthError error = ParseOAuthError(c.json);
    EXPECT_EQ(error.Valid, c.valid);
    EXPECT_EQ(error.Status, c.status);
    EXPECT_EQ(error.Scope, c.scope);
  }
}

TEST(OAuthResponses, EscapeTheAuthorizationIdentity) {
  // A comma ends a field of the header, so it is sent as =2C, and "=" as =3D to keep the two
  // apart: "a,b=c" becomes "a=2Cb=3Dc". Empty host and port leave their fields out.
  EXPECT_EQ(OAuthBearerResponse("a,b=c", "", "", "t"),
            "n,a=a=2Cb=3Dc,\x01"
            "auth=Bearer t\x01\x01");
  // Without a user the "a=" part goes, but both commas stay, as they mark the field's place.
  EXPECT_EQ(OAuthBearerResponse("", "", "", "t"),
            "n,,\x01"
            "auth=Bearer t\x01\x01");
}

}  // namespace
}  // namespace qvx::test
