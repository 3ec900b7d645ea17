/*
 * Sends mails through ZVR_Email::SendTestMail and compares what the server received, line by line,
 * with a message built by hand. A scripted server checks the envelope dialogue, and aiosmtpd,
 * where it is installed, shows what a real server stores. ExpectedMail copies the parts that
 * change on every run out of the received lines, checks their form and rebuilds everything else
 * from the arguments. One case has an attachment that can't be opened, and there the server must
 * not even be contacted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "codec/maildate.h"
#include "codec/transfer.h"
#include "dispatch/zvr_network.h"
#include "mime/mimemess.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using TempDir = test::TTempDir;

// 130 bytes that look like binary data: 37 is odd, so no value repeats within 256 steps. Among
// them are LF (i = 83), CR (i = 90) and many bytes above 127, which would be damaged if the
// attachment were handled as text.
std::string SettingBytes() {
  std::string bytes;
  for (int i = 0; i < 130; ++i) bytes += static_cast<char>((i * 37 + 11) % 256);
  return bytes;
}

// 54 bytes make one line of 72 characters. As 54 is a multiple of 3, padding can appear in the
// last line only: the 130 setting bytes give 72, 72 and 32 characters, the last ending in "==".
Lines Base64Lines(const std::string& bytes) {
  Lines out;
  for (std::size_t i = 0; i < bytes.size(); i += 54)
    out.push_back(Base64Encode(bytes.substr(i, 54)));
  return out;
}

// The test mail as it must arrive. Boundaries, the date and the Message-ID are taken from the
// received lines (they are new on every run); the date is checked to be the time of sending, the
// Message-ID to be the sender's domain's (every sender here is at example.org).
Lines ExpectedMail(const Lines& received, const Lines& headBeforeDate, const Lines& headAfterDate,
                   const std::string& charset, const Lines& body, const Lines& base64) {
  // Each value is taken from the first line that matches and then kept, so later body text that
  // looks similar can't replace it.
  std::string b1, b2, date, messageId;
  const std::string mixed = "Content-type: Multipart/mixed; boundary=\"";
  for (const auto& line : received) {
    if (b1.empty() && line.rfind(mixed, 0) == 0) b1 = line.substr(mixed.size(), 34);
    // The inner boundary stands on a folded continuation line, hence the leading space; 11 is the
    // length of the prefix up to and including the opening quote.
    if (b2.empty() && line.rfind(" boundary=\"", 0) == 0) b2 = line.substr(11, 34);
    if (date.empty() && line.rfind("Date: ", 0) == 0) date = line;
    if (messageId.empty() && line.rfind("Message-ID: ", 0) == 0) messageId = line;
  }
  // These values are copied into the expected mail, so the final comparison can't find them wrong.
  // Their form has to be checked here; a missing header leaves an empty string and fails.
  EXPECT_EQ(b1.size(), 34u);
  EXPECT_EQ(b2.size(), 34u);
  EXPECT_NE(b1, b2);
  // The size test keeps substr from throwing when no Date line was found. The value counts days,
  // so 5.0 / 1440 below is five of a day's 1440 minutes.
  const double sent = ParseMailDateTime(date.size() > 6 ? date.substr(6) : "").Value;
  EXPECT_LT(std::fabs(sent - NowLocal().Value), 5.0 / 1440) << date;  // within 5 minutes
  EXPECT_TRUE(std::regex_match(
      messageId,
      std::regex(R"(Message-ID: <[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]+\.[0-9a-f]{16}@example\.org>)")))
      << messageId;

  // The header order is part of the expectation: the caller's first block, Date, the caller's
  // second block, Message-ID, then the multipart headers.
  Lines out = headBeforeDate;
  out.push_back(date);
  out.insert(out.end(), headAfterDate.begin(), headAfterDate.end());
  out.push_back(messageId);
  const Lines middle = {"Content-type: Multipart/mixed; boundary=\"" + b1 + "\"",
                        "Content-Description: Multipart message",
                        "",
                        "--" + b1,
                        "Content-type: Multipart/alternative;",
                        " boundary=\"" + b2 + "\"",
                        "Content-Description: Multipart message",
                        "",
                        "--" + b2,
                        "Content-type: text/plain; charset=" + charset,
                        "Content-Transfer-Encoding: Quoted-printable",
                        "Content-Disposition: inline",
                        "Content-Description: Message text",
                        ""};
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), body.begin(), body.end());
  out.push_back("--" + b2 + "--");
  // No base64 lines means a mail without an attachment: the outer multipart then closes right
  // after the inner one.
  if (!base64.empty()) {
    const Lines part = {"--" + b1,
                        "Content-type: application/octet-stream; name=\"Setting.txt\"",
                        "Content-Transfer-Encoding: Base64",
                        "Content-Disposition: attachment; FileName=\"Setting.txt\"",
                        "Content-Description: Attached file: Setting.txt",
                        ""};
    out.insert(out.end(), part.begin(), part.end());
    out.insert(out.end(), base64.begin(), base64.end());
  }
  out.push_back("--" + b1 + "--");
  return out;
}

// The literal is split because a hex escape takes in every hex digit that follows: "\x8D" directly
// before "e" would be read as one longer escape.
const std::string kSubject =
    "Test \xC4\x8D"
    "e\xC5\xA1tina";  // UTF-8, the test run's locale
// In ISO-8859-2 the two accented letters are the single bytes E8 and B9; the Q encoding writes the
// space as "_".
const std::string kSubjectLine = "Subject: =?ISO-8859-2?Q?Test_=E8e=B9tina?=";

TEST(SendTestMail, FakeServerGetsEnvelopeAndExactlyTheComposedLines) {
  TempDir dir;
  const std::string setting = dir.Write("Setting.txt", SettingBytes());
  test::FakeSmtpServer server("\n" + test::GreetEhlo("fake", "SIZE 100000000") +
                              "C* MAIL FROM:<tester@example.org>\nS: 250 sender ok\n"
                              "C: RCPT TO:<rcpt@example.org>\nS: 250 ok\n"
                              "C: RCPT TO:<second@example.org>\nS: 250 ok\n"
                              "C: RCPT TO:<bcc@example.org>\nS: 250 ok\n" +
                              test::fake::kDataOk + test::kQuitOk);
  const TStringList body{"127.0.0.1",
                         server.PortText(),
                         "",
                         "",
                         "tester@example.org",
                         "Recipient <rcpt@example.org>; second@example.org",
                         "",
                         "hidden",
                         kSubject,
                         "P\xC5\x99\xC3\xAD"
                         "li\xC5\xA1 = mnoho"};
  // Starts with old text to show that the call replaces the result and doesn't append to it.
  std::string result = "stale";
  const bool ok = ZVR_Email::SendTestMail(
      "127.0.0.1", server.PortText(), "", "", false, false, "tester@example.org",
      "Recipient <rcpt@example.org>; second@example.org", "", "bcc@example.org", kSubject, body,
      TStringList{setting}, result);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, "\r\nOK");

  const Lines received = server.DataLines();
  // The To header shows the item's address form; the envelope got both addresses.
  EXPECT_EQ(
      received,
      ExpectedMail(received,
                   {"From: tester@example.org",
                    "To: \"Recipient\" <rcpt@example.org>, second@example.org", kSubjectLine},
                   {"MIME-Version: 1.0 (produced by Corvane)", "X-mailer: tester@example.org"},
                   "ISO-8859-2",
                   {"127.0.0.1", server.PortText(), "", "", "tester@example.org",
                    "Recipient <rcpt@example.org>; second@example.org", "", "hidden",
                    kSubject.substr(0, 5) + "=E8e=B9tina", "P=F8=EDli=B9 =3D mnoho"},
                   Base64Lines(SettingBytes())));
  // The body itself contains the word "hidden", so the search is for the address, which only the
  // envelope may carry.
  for (const auto& line : received) EXPECT_EQ(line.find("bcc@"), std::string::npos) << line;
}

TEST(SendTestMail, AttachmentThatCannotBeOpenedSendsNothing) {
  TempDir dir;
  test::FakeSmtpServer::Options options;
  options.StepTimeoutMs = 300;
  test::FakeSmtpServer server("silence\n", options);
  // Nothing was written to this fresh directory, so the open must fail.
  const std::string missing = (dir.Path() / "Setting.txt").string();
  std::string result = "stale";
  try {
    ZVR_Email::SendTestMail("127.0.0.1", server.PortText(), "", "", false, false, "a@b.cz",
                            "c@d.cz", "", "", "S", TStringList{"x"}, TStringList{missing}, result);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // The old text is gone although the call threw, so the result is cleared before the attachment
  // is opened.
  EXPECT_EQ(result, "");
  EXPECT_FALSE(server.Connected());
}

TEST(SendTestMail, AiosmtpdStoresTheMessageWithoutTheBcc) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  test::SmtpdHarness smtpd;
  TempDir dir;
  const std::string setting = dir.Write("Setting.txt", SettingBytes());
  // The 90 characters exceed a quoted-printable line of 76: 75 of them and a soft break "=" go
  // first, the other 15 follow.
  const TStringList body{"smtp", "",
                         "\xC4\x8D"
                         "au",
                         std::string(90, 'x')};
  std::string result;
  const bool ok = ZVR_Email::SendTestMail("127.0.0.1", smtpd.PortText(), "", "", false, false,
                                          "tester@example.org", "rcpt@example.org",
                                          "Copy Person <cc@example.org>", "hidden@example.org",
                                          kSubject, body, TStringList{setting}, result);
  EXPECT_TRUE(ok) << result << smtpd.ServerLog();
  EXPECT_EQ(result, "\r\nOK");
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  const auto& m = messages[0];
  EXPECT_EQ(m.MailFrom, "tester@example.org");
  // The envelope order is To, CC, BCC.
  EXPECT_EQ(m.Recipients, (Lines{"rcpt@example.org", "cc@example.org", "hidden@example.org"}));
  EXPECT_EQ(m.Content.find("hidden"), std::string::npos);

  const Lines received = TStringList::FromText(m.Content).Items();
  const TStringList expected(ExpectedMail(
      received, {"From: tester@example.org", "To: rcpt@example.org", kSubjectLine},
      {"CC: \"Copy Person\" <cc@example.org>", "MIME-Version: 1.0 (produced by Corvane)",
       "X-mailer: tester@example.org"},
      "ISO-8859-2", {"smtp", "", "=E8au", std::string(75, 'x') + "=", std::string(15, 'x')},
      Base64Lines(SettingBytes())));
  // Compares the whole text, not just the list of lines, so the line ends count as well.
  EXPECT_EQ(m.Content, expected.Text());
}

TEST(SendTestMail, NoAttachmentAndEmptyCcOnAiosmtpd) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  test::SmtpdHarness smtpd;
  std::string result;
  EXPECT_TRUE(ZVR_Email::SendTestMail("127.0.0.1", smtpd.PortText(), "", "", false, false,
                                      "tester@example.org", "rcpt@example.org", "", "", "Plain",
                                      TStringList{"only line"}, TStringList{}, result));
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Recipients, Lines{"rcpt@example.org"});
  const Lines received = TStringList::FromText(messages[0].Content).Items();
  // Pure ASCII text is labelled ISO-8859-1, not ISO-8859-2 as in the accented mails, and an empty
  // CC leaves no CC header.
  EXPECT_EQ(
      received,
      ExpectedMail(received, {"From: tester@example.org", "To: rcpt@example.org", "Subject: Plain"},
                   {"MIME-Version: 1.0 (produced by Corvane)", "X-mailer: tester@example.org"},
                   "ISO-8859-1", {"only line"}, {}));
}

}  // namespace
}  // namespace qvx
