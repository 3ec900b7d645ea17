// quenvarox-cli with fields typed in many languages, run under a UTF-8 locale and under
// LANG=C, delivering to the real server; each mail is read back by two independent receiving
// programs (Python's email package and Perl's MIME::Parser).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/app/app_test_env.h"
#include "tests/cli/cli_run.h"
#include "tests/support/mail_reader.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/typed_mails.h"

namespace qvx {
namespace {

// One typed mail through the command line to the real server, as a user sends it. The settings
// file is the attachment, so its name is the file name to read back. It holds the fields too,
// the blind copies among them, as the window saved them; the command line gives them again, as
// typed there. Returns the file's text after the run.
std::string SendThroughTheCli(const test::SmtpdHarness& smtpd, testing::TTempDir& dir,
                              const test::TTypedMail& typed, std::size_t index) {
  const std::string settings = dir.Write(std::to_string(index) + "/" + typed.FileName, "");
  TSettingsValues values;
  values.Host = "127.0.0.1";
  values.Port = smtpd.PortText();
  values.From = typed.From;
  values.To = typed.To;
  values.CC = typed.Cc;
  values.BC = typed.Bcc;
  values.Subject = typed.Subject;
  values.Body = typed.Body;
  SaveSettings(settings, values);
  const test::TCliOutcome run =
      test::RunCliProgram(QVX_CLI_PATH, {"--settings", settings, "--from", typed.From, "--to",
                                         typed.To, "--cc", typed.Cc, "--bcc", typed.Bcc,
                                         "--subject", typed.Subject, "--body", typed.Body});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  return testing::ReadFile(settings);
}

TEST(CliCharsets, TypedFieldsArriveIntactUnderBothLocales) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  if (!test::PerlMailReaderAvailable()) GTEST_SKIP() << "libmime-tools-perl is not installed";
  test::SmtpdHarness smtpd;
  testing::TTempDir dir;
  const std::vector<test::TTypedMail> mails = test::TypedMails();
  std::vector<std::string> labels, settingsTexts;
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    test::TLocaleEnvironment environment(locale);
    for (const test::TTypedMail& typed : mails) {
      const std::string label = std::string(locale.Name) + ": " + typed.Name;
      SCOPED_TRACE(label);
      settingsTexts.push_back(SendThroughTheCli(smtpd, dir, typed, labels.size()));
      labels.push_back(label);
    }
  }
  const auto messages = smtpd.WaitForMessages(labels.size(), 20000);
  ASSERT_EQ(messages.size(), labels.size()) << smtpd.ServerLog();
  std::vector<std::string> contents;
  for (const auto& message : messages) contents.push_back(message.Content);
  const struct {
    const char* name;
    std::vector<test::TMailReadBack> back;
  } readers[] = {{"Python's email", test::ReadMailsWithPython(contents)},
                 {"Perl's MIME::Parser", test::ReadMailsWithPerl(contents)}};
  std::set<std::string> messageIds;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    const test::TTypedMail& typed = mails[i % mails.size()];
    test::ExpectWellFormedLines(contents[i]);
    // The body lists the fields in order, without the password and the blind copies.
    const std::vector<std::string> bodyLines = {"127.0.0.1",   smtpd.PortText(), "",       "",
                                                typed.From,    typed.To,         typed.Cc, "",
                                                typed.Subject, typed.Body};
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader.name);
      const test::TMailReadBack& back = reader.back[i];
      test::ExpectReadBackAsTyped(typed, back, messages[i].Recipients);
      test::ExpectCleanDelivery(typed, contents[i], back, messages[i].MailFrom);
      EXPECT_EQ(test::TextLines(back.Body), bodyLines);
      // The settings file as it is on disk (blind copies and all), less its line 8.
      EXPECT_EQ(back.Attachments,
                std::vector<std::string>{SettingsTextWithoutBcc(settingsTexts[i])});
    }
    EXPECT_EQ(readers[0].back[i].MessageId, readers[1].back[i].MessageId);
    messageIds.insert(readers[0].back[i].MessageId);
    if (!typed.Bcc.empty()) {
      EXPECT_NE(settingsTexts[i].find("\r\n" + typed.Bcc + "\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(messageIds.size(), labels.size());  // every mail its own
}

// SpamAssassin's local tests (Debian's packaged rules, no network tests) think no worse of the
// test mail than of the same fields composed by Python's email package, but for the one rule
// the attachment's type fires on purpose (a settings file sent as application/octet-stream).
TEST(CliCharsets, SpamScoreIsNoWorseThanTheSameFieldsComposedByPython) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  if (::access("/usr/bin/spamassassin", X_OK) != 0) GTEST_SKIP() << "spamassassin is not installed";
  test::SmtpdHarness smtpd;
  testing::TTempDir dir;
  const std::vector<test::TTypedMail> mails = test::TypedMails();
  test::TLocaleEnvironment environment(test::kLocaleCases[0]);
  for (std::size_t i = 0; i < mails.size(); ++i) SendThroughTheCli(smtpd, dir, mails[i], i);
  const auto messages = smtpd.WaitForMessages(mails.size(), 20000);
  ASSERT_EQ(messages.size(), mails.size()) << smtpd.ServerLog();
  std::string command =
      "/usr/bin/python3 " + std::string(QVX_SOURCE_DIR) + "/tests/support/spam_score.py";
  for (std::size_t i = 0; i < messages.size(); ++i)
    command += " " + dir.Write("scored/" + std::to_string(i) + ".eml", messages[i].Content);
  command += " > " + dir.File("scores.txt");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<std::string> lines = test::TextLines(testing::ReadFile(dir.File("scores.txt")));
  ASSERT_EQ(lines.size(), 3 * mails.size());
  for (std::size_t i = 0; i < mails.size(); ++i) {
    SCOPED_TRACE(mails[i].Name);
    double ours = 0, python = 0;
    ASSERT_EQ(std::sscanf(lines[3 * i].c_str(), "mail %*u %lf %lf", &ours, &python), 2)
        << lines[3 * i];
    EXPECT_LE(ours, python + 1.0 + 1e-9) << lines[3 * i + 1] << "\n" << lines[3 * i + 2];
  }
}

}  // namespace
}  // namespace qvx
