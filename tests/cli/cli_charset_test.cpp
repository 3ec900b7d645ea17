// quenvarox-cli with fields typed in many languages, run under a UTF-8 locale and under
// LANG=C, delivering to the real server; each mail is read back as a receiving program reads it.

#include <gtest/gtest.h>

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

TEST(CliCharsets, TypedFieldsArriveIntactUnderBothLocales) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  test::SmtpdHarness smtpd;
  testing::TTempDir dir;
  const std::vector<test::TTypedMail> mails = test::TypedMails();
  std::vector<std::string> labels;
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    test::TLocaleEnvironment environment(locale);
    for (const test::TTypedMail& typed : mails) {
      const std::string label = std::string(locale.Name) + ": " + typed.Name;
      SCOPED_TRACE(label);
      // The settings file is the attachment, so its name is the file name to read back.
      const std::string settings =
          dir.Write(std::to_string(labels.size()) + "/" + typed.FileName, "");
      TSettingsValues values;
      values.Host = "127.0.0.1";
      values.Port = smtpd.PortText();
      SaveSettings(settings, values);
      const test::TCliOutcome run = test::RunCliProgram(
          QVX_CLI_PATH, {"--settings", settings, "--from", "tester@example.test", "--to", typed.To,
                         "--cc", typed.Cc, "--subject", typed.Subject, "--body", typed.Body});
      EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
      labels.push_back(label);
    }
  }
  const auto messages = smtpd.WaitForMessages(labels.size(), 20000);
  ASSERT_EQ(messages.size(), labels.size()) << smtpd.ServerLog();
  std::vector<std::string> contents;
  for (const auto& message : messages) contents.push_back(message.Content);
  const std::vector<test::TMailReadBack> back = test::ReadMailsWithPython(contents);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    test::ExpectWellFormedLines(contents[i]);
    test::ExpectReadBackAsTyped(mails[i % mails.size()], back[i], messages[i].Recipients);
  }
}

}  // namespace
}  // namespace qvx
