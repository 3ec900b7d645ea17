// The mailbox URLs of --arrival and --dsn-arrival (RFC 5092 form), and mailbox names in
// modified UTF-7 as SELECT sends them.

#include "imap/mailbox_url.h"

#include <gtest/gtest.h>

#include <string>

namespace qvx::test {
namespace {

// Checks the URL code in both directions and the mailbox name encoder against fixed tables.
// ParseMailboxUrl returns an empty string on success and a refusal text otherwise, so a case with
// an error stops after matching part of that text, while an accepted one is compared field by
// field, written out by MailboxUrlText and parsed again. ModifiedUtf7 is tested separately, from
// UTF-8 to the encoded name.
struct TUrlCase {
  const char* text;
  std::string error;  // part of the refusal; empty: read
  bool tls = false;
  std::string user{}, host{}, port{}, folder = "INBOX";
};

TEST(MailboxUrl, ReadOrRefused) {
  const TUrlCase cases[] = {
      {"imap://mx.example", "", false, "", "mx.example", "143"},
      {"IMAPS://alice@mx.example", "", true, "alice", "mx.example", "993"},
      {"imaps://alice%40example.com@mx.example:1993/INBOX/Tests", "", true, "alice@example.com",
       "mx.example", "1993", "INBOX/Tests"},
      {"imap://[::1]:10143/Doru%C4%8Den%C3%A1", "", false, "", "::1", "10143",
       "Doru\xC4\x8D"
       "en\xC3\xA1"},
      {"imap://u@h/", "", false, "u", "h", "143", "INBOX"},
      {"smtp://mx.example", "expected imap://"},
      {"imap://alice:pw@mx.example", "no password in the URL"},
      {"imap://alice;AUTH=PLAIN@mx.example", "no \";AUTH=\""},
      {"imap://mx.example:0", "the port must be 1 to 65535"},
      {"imap://mx.example:65536", "the port must be 1 to 65535"},
      {"imap://mx.example:", "the port after \":\" is empty"},
      {"imap://@mx.example", "the user name before \"@\" is empty"},
      {"imap:///INBOX", "no host"},
      {"imap://mx.example/INBOX;UIDVALIDITY=3", "names a folder only"},
      {"imap://mx.example/INBOX?x", "no query"},
      {"imap://mx.example/%0d%0aA1 LOGOUT", "line break"},
      {"imap://mx.example/%zz", "not followed by two hex digits"},
      {"imap://[::1", "lacks its \"]\""},
  };
  for (const TUrlCase& c : cases) {
    SCOPED_TRACE(c.text);
    TMailboxUrl url;
    const std::string error = ParseMailboxUrl(c.text, url);
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(url.Tls, c.tls);
    EXPECT_EQ(url.User, c.user);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Port, c.port);
    EXPECT_EQ(url.Folder, c.folder);
    // Written back, it reads the same.
    TMailboxUrl again;
    EXPECT_EQ(ParseMailboxUrl(MailboxUrlText(url), again), "") << MailboxUrlText(url);
    EXPECT_EQ(again.User, url.User);
    EXPECT_EQ(again.Host, url.Host);
    EXPECT_EQ(again.Folder, url.Folder);
  }
}

TEST(MailboxUrl, ModifiedUtf7) {
  // Worked through for U+010D: its bits 0000000100001101, cut into sixes and zero-padded, give 0,
  // 16 and 52, which are A, Q and 0 in base64, hence &AQ0-. The literals are split after \x8D
  // because the hex escape would also take the e that follows.
  const std::pair<const char*, const char*> cases[] = {
      {"INBOX", "INBOX"},
      {"Tom & Jerry", "Tom &- Jerry"},
      // RFC 3501 section 5.1.3's example.
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Doru\xC4\x8D"
       "en\xC3\xA1 po\xC5\xA1ta",
       "Doru&AQ0-en&AOE- po&AWE-ta"},
      {"\xF0\x9F\x93\xA7", "&2D3c5w-"},  // outside the BMP: a surrogate pair
  };
  for (const auto& [utf8, encoded] : cases) EXPECT_EQ(ModifiedUtf7(utf8), encoded) << utf8;
}

}  // namespace
}  // namespace qvx::test
