// The test run from the window: a real window on the offscreen platform driving the real mail
// code against the scripted SMTP server.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/main_window.h"
#include "app/testrun.h"
#include "app_test_env.h"
#include "qt_support.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/mail_reader.h"
#include "tests/support/read_only.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/typed_mails.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using testing::ReadFile;
using testing::TBoxCatcher;
using testing::TTempDir;

const std::string kAccepting = test::kAcceptOneMail;

// The only recipient gets a 550, yet the script still expects DATA and answers it with 503,
// because the client goes on after a refused recipient. One run therefore yields two errors, one
// for MailTo and one for MailData.
const std::string kRefusingRecipient = "\n" + test::GreetEhlo("fake.test") +
                                       test::fake_test::kMailFromOk +
                                       "C: RCPT TO:<to@example.test>\nS: 550 5.1.1 No such user\n"
                                       "C: DATA\nS: 503 5.5.1 No valid recipients\n" +
                                       test::fake_test::kQuitOk;

// Empty parts are kept, so the blank line after the time counts as an entry. An empty pane also
// gives a list of one (empty) string, which is why a size of 1 is checked together with kTime.
QStringList PaneLines(const TForm1& form) {
  return form.mmoInfo->toPlainText().split('\n');
}

// Sets all ten text fields, the empty ones too, so a second call on the same form leaves nothing
// behind from the run before. It changes the screen only, not the settings file, and a test that
// needs another value must set it after this call.
void FillFields(TForm1& form, const FakeSmtpServer& server) {
  form.edt1->setText("127.0.0.1");
  form.edt2->setText(QString::fromStdString(server.PortText()));
  form.edt3->setText("");
  form.edt4->setText("");
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
  form.edt7->setText("");
  form.edt8->setText("");
  form.edt9->setText("Run subject");
  form.edt10->setText("screen body");
}

// Standard alphabet with padding and no line breaks, so the result can be looked for in the Joined
// data of a mail.
std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium writes: 3 bytes need 5 characters,
  // of which the 4 of text are kept.
  out.resize(out.size() - 1);
  return out;
}

// Puts nothing between the lines, so that a base64 attachment wrapped over many lines becomes one
// searchable string. A match may therefore span what were two lines; use HasLineRun where line
// ends matter.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// True when the entries of run stand in lines one directly after the other, in order and each
// equal as a whole line.
bool HasLineRun(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// Checks the shape only, not the range of the digits. The anchors make it refuse a line with
// anything besides the time.
const QRegularExpression kTime("^\\d\\d:\\d\\d:\\d\\d$");

// Each test gets a fresh folder and a path in it where no file exists yet, so a test that wants a
// settings file creates it before building the form. dir_ must stay declared before path_, whose
// initializer uses it.
class AppWindowRun : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string path_ = dir_.File("Setting.txt");
};

TEST_F(AppWindowRun, AcceptedMailFillsThePaneAndCarriesNoPasswordOrAttachmentOnFirstRun) {
  FakeSmtpServer server(kAccepting);
  TForm1 form(path_);
  FillFields(form, server);
  // Has to follow FillFields, which blanks the password field.
  form.edt4->setText("top secret");
  // Must be gone after the run: a pane that was only appended to would fail the size check below.
  form.mmoInfo->setPlainText("left over");
  ASSERT_TRUE(testing::RunToEnd(form));
  ASSERT_TRUE(server.Finish()) << server.ProblemText();

  const QStringList pane = PaneLines(form);
  ASSERT_EQ(pane.size(), 5) << form.mmoInfo->toPlainText().toStdString();
  EXPECT_TRUE(kTime.match(pane[0]).hasMatch()) << pane[0].toStdString();
  // The outcome appears twice, once as a report line and once more after "Result : ".
  EXPECT_EQ(pane.mid(1), (QStringList{"", "OK", "Result : ", "OK"}));

  const std::vector<std::string> data = server.DataLines();
  // The body: the ten field texts with the password's line left empty.
  EXPECT_TRUE(HasLineRun(data, {"127.0.0.1", server.PortText(), "", "", "from@example.test",
                                "to@example.test", "", "", "Run subject", "screen body"}));
  EXPECT_EQ(server.Received().find("top secret"), std::string::npos);
  EXPECT_EQ(Joined(data).find("Setting.txt"), std::string::npos) << "no file, no attachment";
}

TEST_F(AppWindowRun, AttachmentIsTheFileAsLastSaved) {
  TSettingsValues saved;
  saved.Body = "saved body";
  // The file has to exist before the form is built, since the form loads it on construction.
  SaveSettings(path_, saved);
  FakeSmtpServer server(kAccepting);
  TForm1 form(path_);
  FillFields(form, server);  // on screen only: the file keeps "saved body"
  ASSERT_TRUE(testing::RunToEnd(form));
  ASSERT_TRUE(server.Finish()) << server.ProblemText();

  const std::string data = Joined(server.DataLines());
  EXPECT_NE(data.find("Setting.txt"), std::string::npos);
  // The expected attachment is computed from the bytes on disk, so it matches only if the run sent
  // the file itself and not the field texts.
  EXPECT_NE(data.find(Base64(ReadFile(path_))), std::string::npos);
  EXPECT_NE(data.find("screen body"), std::string::npos);
}

TEST_F(AppWindowRun, RefusedRecipientAndASecondRunEmptiesThePaneFirst) {
  TForm1 form(path_);
  {
    FakeSmtpServer server(kRefusingRecipient);
    FillFields(form, server);
    ASSERT_TRUE(testing::RunToEnd(form));
    ASSERT_TRUE(server.Finish()) << server.ProblemText();
  }
  QStringList pane = PaneLines(form);
  // Time, blank line, two errors, "Result : " and the same two errors again make 7 lines.
  ASSERT_EQ(pane.size(), 7) << form.mmoInfo->toPlainText().toStdString();
  EXPECT_TRUE(kTime.match(pane[0]).hasMatch());
  EXPECT_EQ(pane[1], "");
  EXPECT_TRUE(pane[2].startsWith("SMTP ERROR: MailTo:")) << pane[2].toStdString();
  EXPECT_TRUE(pane[3].startsWith("SMTP ERROR: MailData:")) << pane[3].toStdString();
  EXPECT_EQ(pane[4], "Result : ");
  EXPECT_EQ(pane.mid(5), pane.mid(2, 2));

  FakeSmtpServer second(kAccepting);
  FillFields(form, second);
  ASSERT_TRUE(testing::RunToEnd(form));
  ASSERT_TRUE(second.Finish()) << second.ProblemText();
  pane = PaneLines(form);
  // Had the second run appended to the first, there would be 7 + 5 = 12 lines.
  ASSERT_EQ(pane.size(), 5);
  EXPECT_EQ(pane.mid(1), (QStringList{"", "OK", "Result : ", "OK"}));
}

// The window hands its fields over as UTF-8 whatever the locale; under LANG=C as well the mail
// must say so (or use a set that keeps every character).
TEST_F(AppWindowRun, TypedCzechArrivesIntactUnderBothLocales) {
  if (!test::MailReaderAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
  struct Case {
    QString subject;
    std::string charset;
  };
  // Every character of the first subject exists in ISO 8859-2. The second has the quotation marks
  // U+201E and U+201C, which that set lacks, so UTF-8 is expected.
  const Case cases[] = {
      {QStringLiteral("P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd"), "iso-8859-2"},
      {QStringLiteral("Sch\u016fzka \u201ev pond\u011bl\u00ed\u201c"), "utf-8"},
  };
  // Parallel lists: index i means the same mail in all three. The mails are gathered first so that
  // one Python call can read them all.
  std::vector<std::string> contents, subjects, charsets;
  for (const test::TLocaleCase& locale : test::kLocaleCases) {
    // Declared outside the inner loop, so it is in force while each form is built and run.
    test::TLocaleEnvironment environment(locale);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale.Name) + ": " + c.subject.toStdString());
      FakeSmtpServer server(kAccepting);
      TForm1 form(path_);
      FillFields(form, server);
      form.edt9->setText(c.subject);
      ASSERT_TRUE(testing::RunToEnd(form));
      ASSERT_TRUE(server.Finish()) << server.ProblemText();
      std::string content;
      // DataLines come without their line ends, so CRLF is put back to give the reader a whole
      // mail.
      for (const std::string& line : server.DataLines()) content += line + "\r\n";
      contents.push_back(content);
      subjects.push_back(c.subject.toStdString());
      charsets.push_back(c.charset);
    }
  }
  const std::vector<test::TMailReadBack> back = test::ReadMailsWithPython(contents);
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(subjects[i]);
    test::ExpectWellFormedLines(contents[i]);
    EXPECT_EQ(back[i].Defects, std::vector<std::string>{});
    EXPECT_EQ(back[i].Subject, subjects[i]);
    EXPECT_EQ(back[i].BodyCharset, charsets[i]);
    // The window's mail has its Message-ID too; a person started the run, so it is no
    // auto-submitted mail.
    EXPECT_EQ(back[i].MessageId.rfind("<", 0), 0u) << back[i].MessageId;
    EXPECT_EQ(contents[i].find("Auto-Submitted"), std::string::npos);
    // The subject is one of the ten field texts in the body, so the same string must come back
    // there as a line of its own.
    const std::vector<std::string> lines = test::TextLines(back[i].Body);
    EXPECT_NE(std::find(lines.begin(), lines.end(), subjects[i]), lines.end()) << back[i].Body;
  }
}

TEST_F(AppWindowRun, ComposeErrorShowsTheBoxAndLeavesOnlyTheTime) {
  std::filesystem::create_directory(path_);  // the attachment cannot be read
  TBoxCatcher catcher;
  TForm1 form(path_);
  ASSERT_EQ(catcher.Boxes.size(), 1u);  // the load already failed
  form.edt1->setText("127.0.0.1");
  form.edt2->setText(QString::number(test::UnusedLoopbackPort()));
  ASSERT_TRUE(testing::RunToEnd(form));
  // The count includes the box from the load, so index 1 is the one the run raised.
  ASSERT_EQ(catcher.Boxes.size(), 2u);
  EXPECT_TRUE(catcher.Boxes[1].Text.startsWith("Cannot open file"))
      << catcher.Boxes[1].Text.toStdString();
  const QStringList pane = PaneLines(form);
  // Just the time is left: neither the blank line nor a "Result : " part follows when composing
  // fails.
  ASSERT_EQ(pane.size(), 1);
  EXPECT_TRUE(kTime.match(pane[0]).hasMatch());
}

// A settings file whose clear password could not be sealed is never attached: the run stops
// with the error box before anything connects. Where the file itself can be written, the load
// seals it in place and the run goes ahead with the sealed file.
TEST_F(AppWindowRun, ClearPasswordOnAReadOnlyPlaceIsSealedOrNeverSent) {
  for (const bool fileWritable : {false, true}) {
    SCOPED_TRACE(fileWritable ? "writable file, read-only folder" : "read-only file and folder");
    TTempDir dir;
    const test::TReadOnlyPlace place(
        dir, "h\r\n25\r\nu\r\nclear-pw\r\nf\r\nt\r\n\r\n\r\ns\r\nb\r\nFalse\r\nFalse\r\n",
        fileWritable);
    if (!place.Active()) GTEST_SKIP() << "this file system cannot make a file or folder read-only";
    const std::string& path = place.File();

    FakeSmtpServer server(kAccepting);
    TBoxCatcher catcher;
    TForm1 form(path);
    // With a writable file the load seals the password without a box; with a read-only one it
    // reports the failure at once.
    ASSERT_EQ(catcher.Boxes.size(), fileWritable ? 0u : 1u);
    // This blanks the password on screen only, so the refusal below comes from the clear password
    // in the file.
    FillFields(form, server);
    ASSERT_TRUE(testing::RunToEnd(form));
    if (fileWritable) {
      ASSERT_TRUE(server.Finish()) << server.ProblemText();
      // Read after the run, so these are the bytes the load left behind, and the attachment is
      // compared with them.
      const std::string bytes = ReadFile(path);
      EXPECT_EQ(bytes.find("clear-pw"), std::string::npos);
      EXPECT_NE(Joined(server.DataLines()).find(Base64(bytes)), std::string::npos);
      EXPECT_TRUE(catcher.Boxes.empty());
    } else {
      EXPECT_TRUE(catcher.Boxes[0].Text.contains("stays in the clear"))
          << catcher.Boxes[0].Text.toStdString();
      ASSERT_EQ(catcher.Boxes.size(), 2u);
      EXPECT_EQ(catcher.Boxes[1].Text, QString::fromStdString(ClearPasswordRefusal(path)));
      // Finish is not called in this branch, because no client is expected to connect.
      EXPECT_FALSE(server.Connected());
      const QStringList pane = PaneLines(form);
      ASSERT_EQ(pane.size(), 1);
      EXPECT_TRUE(kTime.match(pane[0]).hasMatch());
    }
  }
}

// A FIFO in the settings file's place neither blocks the load nor the test run.
TEST_F(AppWindowRun, FifoInPlaceOfTheSettingsFileNeverBlocks) {
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  TBoxCatcher catcher;
  TForm1 form(path_);
  const QString refusal = QString::fromStdString("Cannot open file \"" + path_ +
                                                 "\". Not a regular file (a pipe or FIFO)");
  ASSERT_EQ(catcher.Texts(), std::vector<QString>{refusal});
  form.edt1->setText("127.0.0.1");
  form.edt2->setText(QString::number(test::UnusedLoopbackPort()));
  // Reaching the end of the run is itself the proof that reading the attachment did not wait on
  // the FIFO.
  ASSERT_TRUE(testing::RunToEnd(form));
  ASSERT_EQ(catcher.Boxes.size(), 2u);
  EXPECT_EQ(catcher.Boxes[1].Text, refusal);
}

}  // namespace
}  // namespace qvx
