// Test mails typed in many languages, composed by SendTestMail under a UTF-8 locale and under
// LANG=C, delivered to the real server and read back as a receiving program reads them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/zvr_network.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/mail_reader.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/typed_mails.h"

namespace qvx {
namespace {

// All mails of every locale go to one server first, and only then are they parsed, in a single
// reader call. The checks rest on position alone: labels, contents and back must all keep the
// sending order, so a new step must not skip or reorder entries in just one of them.
TEST(SendTestMailCharsets, TypedTextsArriveIntactUnderBothLocales) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  test::SmtpdHarness smtpd;
  test::TTempDir dir;
  const std::vector<test::TTypedMail> mails = test::TypedMails();
  std::vector<std::string> labels;
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    test::TLocaleEnvironment environment(locale);
    for (const test::TTypedMail& typed : mails) {
      const std::string label = std::string(locale.Name) + ": " + typed.Name;
      SCOPED_TRACE(label);
      // The number of labels so far serves as a folder name (0/, 1/, ...), so a file name that
      // returns under the next locale gets its own path while the name itself stays as typed.
      const std::string path =
          dir.Write(std::to_string(labels.size()) + "/" + typed.FileName, "attached\r\n");
      // The body lists the fields as the test run does.
      const TStringList body{"127.0.0.1",   smtpd.PortText(), "",       "",
                             typed.From,    typed.To,         typed.Cc, "",
                             typed.Subject, typed.Body};
      std::string result;
      EXPECT_TRUE(ZVR_Email::SendTestMail("127.0.0.1", smtpd.PortText(), "", "", false, false,
                                          typed.From, typed.To, typed.Cc, typed.Bcc, typed.Subject,
                                          body, TStringList{path}, result))
          << result;
      // Added even when the send above failed, so a lost mail shows up as a wrong message count
      // below.
      labels.push_back(label);
    }
  }
  const auto messages = smtpd.WaitForMessages(labels.size(), 20000);
  // Fatal, because with a message missing every later index would compare a mail with the wrong
  // typed text.
  ASSERT_EQ(messages.size(), labels.size()) << smtpd.ServerLog();
  std::vector<std::string> contents;
  for (const auto& message : messages) contents.push_back(message.Content);
  const std::vector<test::TMailReadBack> back = test::ReadMailsWithPython(contents);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    test::ExpectWellFormedLines(contents[i]);
    // The locale loop is the outer one, so the typed mails repeat in blocks: with 5 mails, message
    // 7 is mails[2] under the second locale.
    test::ExpectReadBackAsTyped(mails[i % mails.size()], back[i], messages[i].Recipients);
  }
}

// The scripted server takes any sender, so the From field can carry a display name: its
// encoded words and the mailer line (which repeats the From text) read back as typed.
TEST(SendTestMailCharsets, AccentedSenderNameAndMailerLineReadBack) {
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string sender = "Ji\u0159\u00ed \u010cerm\u00e1k <jiri@example.test>";
  std::vector<std::string> contents;
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    SCOPED_TRACE(locale.Name);
    test::TLocaleEnvironment environment(locale);
    test::FakeSmtpServer server(
        "\n" + test::GreetEhlo("fake") +
        "C* MAIL FROM:\nS: 250 ok\nC: RCPT TO:<to@example.test>\nS: 250 ok\n" +
        test::fake::kDataOk + test::kQuitOk);
    std::string result;
    EXPECT_TRUE(ZVR_Email::SendTestMail("127.0.0.1", server.PortText(), "", "", false, false,
                                        sender, "to@example.test", "", "", "Ahoj", TStringList{"x"},
                                        TStringList{}, result));
    // Fatal, so contents gets exactly one entry per locale and its index can later be used on
    // kLocaleCases.
    ASSERT_TRUE(server.Finish()) << server.ProblemText();
    std::string content;
    // The lines come without their ends; CRLF is put back so that the reader gets a complete
    // message.
    for (const std::string& line : server.DataLines()) content += line + "\r\n";
    contents.push_back(content);
  }
  const std::vector<test::TMailReadBack> back = test::ReadMailsWithPython(contents);
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(test::kLocaleCases[i].Name);
    test::ExpectWellFormedLines(contents[i]);
    EXPECT_EQ(back[i].Defects, std::vector<std::string>{});
    EXPECT_EQ(back[i].FromNames, std::vector<std::string>{"Ji\u0159\u00ed \u010cerm\u00e1k"});
    // The From check above covers the display name only, while the mailer line has to give back
    // the whole text, address included.
    EXPECT_EQ(back[i].XMailer, sender);
  }
}

}  // namespace
}  // namespace qvx
