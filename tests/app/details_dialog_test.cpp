// The pane's "Show details…" action on the offscreen platform: a separate read-only dialog with
// the last run's transcript, certificate card and hints; the pane itself stays as it was.

#include "app/details_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "app/main_window.h"
#include "app_test_env.h"
#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "qt_support.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using testing::TTempDir;

// The login and the sender are accepted and the only recipient is refused, yet DATA still follows
// and is refused as well. One run thus yields two failures with different codes, 5.7.1 for the
// recipient and 5.5.1 for the data.
const std::string kRelayDenied = "\n" + test::GreetEhlo("fake.test", "AUTH PLAIN") +
                                 "C* AUTH PLAIN\nS: 235 2.7.0 ok\n"
                                 "C: MAIL FROM:<from@example.test>\nS: 250 2.1.0 Sender ok\n"
                                 "C: RCPT TO:<to@example.test>\nS: 550 5.7.1 Relaying denied\n"
                                 "C: DATA\nS: 554 5.5.1 No valid recipients\n" +
                                 test::fake_test::kQuitOk;

// Finds the action by its visible text, so it does not depend on the position in the menu. The
// result is null when no action matches, and callers have to check it before use.
QAction* DetailsAction(QMenu& menu) {
  for (QAction* action : menu.actions())
    if (action->text() == QString::fromUtf8(ShowDetailsText)) return action;
  return nullptr;
}

TEST(DetailsDialog, ShowsTheLastRunReadOnlyAndLeavesThePaneAlone) {
  TTempDir dir;
  FakeSmtpServer server(kRelayDenied);
  TForm1 form(dir.File("Setting.txt"));
  form.edt1->setText("127.0.0.1");
  form.edt2->setText(QString::fromStdString(server.PortText()));
  form.edt3->setText("user");
  form.edt4->setText("hidden pw");
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
  ASSERT_TRUE(testing::RunToEnd(form));
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  const QString pane = form.mmoInfo->toPlainText();
  // The pane uses the fixed table of EnhancedStatusText: 5.7.1 becomes "Permanent Failure-" plus
  // the text of key "7.1", and 5.5.1 becomes the same class word plus the text of key "5.1",
  // "Invalid command". The server's own words do not appear in these lines.
  EXPECT_TRUE(
      pane.endsWith("Result : \nSMTP ERROR: MailTo:Permanent Failure-Delivery not authorized, "
                    "message refused\nSMTP ERROR: MailData:Permanent Failure-Invalid command"))
      << pane.toStdString();

  // The pane's own actions stay; the new one comes last.
  std::unique_ptr<QMenu> menu(form.CreatePaneMenu());
  ASSERT_GT(menu->actions().size(), 2);
  QAction* action = DetailsAction(*menu);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(menu->actions().back(), action);
  // Building the menu must not create the dialog; only triggering the action does.
  EXPECT_EQ(form.DetailsWindow(), nullptr);
  action->trigger();

  // The cast gives null both when there is no window and when it is of another type, so the one
  // assertion below covers both.
  auto* dialog = dynamic_cast<TDetailsDialog*>(form.DetailsWindow());
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->txtDetails->isReadOnly());
  EXPECT_TRUE(dialog->txtDetails->textInteractionFlags() & Qt::TextSelectableByMouse);
  const QString text = dialog->txtDetails->toPlainText();
  EXPECT_TRUE(text.contains("C: RCPT TO:<to@example.test>")) << text.toStdString();
  EXPECT_TRUE(text.contains("S: 550 5.7.1 Relaying denied")) << text.toStdString();
  // AUTH PLAIN carries the password in Base64, which a search for the clear password would not
  // find. The masked line is therefore checked separately from the search for "hidden pw".
  EXPECT_TRUE(text.contains("C: AUTH PLAIN ****")) << text.toStdString();
  // QString::contains is case-sensitive by default, so the server's "Relaying denied" cannot
  // satisfy this; the lower-case wording has to come from another part of the text.
  EXPECT_TRUE(text.contains("relaying denied")) << text.toStdString();
  EXPECT_TRUE(text.contains("(the server presented none)")) << text.toStdString();
  EXPECT_FALSE(text.contains("hidden pw"));

  dialog->btnCopy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), text);
  EXPECT_EQ(form.mmoInfo->toPlainText(), pane);

  dialog->btnClose->click();
  // The test runs no event loop at this point, so a deferred deletion of the closed dialog has to
  // be delivered by hand before DetailsWindow() is expected to be null.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form.DetailsWindow(), nullptr);
}

// The hints speak of the window's own check boxes, never of the command line's options.
TEST(DetailsDialog, HintsNameTheWindowsCheckBoxes) {
  // DefaultTlsClass outlives this test, so its value is taken before InitOpenSslLayer and put back
  // at the end for the tests that follow.
  const TSSLClass saved = DefaultTlsClass;
  ASSERT_TRUE(InitOpenSslLayer());
  TTempDir dir;
  // The server greets in plain text and then says nothing more, while FullSSL makes the client
  // expect TLS from the first byte. That mismatch is what brings up the hint about the two check
  // boxes.
  FakeSmtpServer server("S: 220 fake.test ESMTP\nsilence\n");
  TForm1 form(dir.File("Setting.txt"));
  form.edt1->setText("127.0.0.1");
  form.edt2->setText(QString::fromStdString(server.PortText()));
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
  form.chkFullSSL->setChecked(true);
  ASSERT_TRUE(testing::RunToEnd(form));
  server.Finish();
  form.ShowDetails();
  auto* dialog = dynamic_cast<TDetailsDialog*>(form.DetailsWindow());
  ASSERT_NE(dialog, nullptr);
  const QString text = dialog->txtDetails->toPlainText();
  EXPECT_TRUE(text.contains("untick \"FullSSL\" and tick \"AutoTSL\"")) << text.toStdString();
  // Two dashes would begin a command-line option, so they may appear nowhere in the dialog's text,
  // transcript included.
  EXPECT_FALSE(text.contains("--")) << text.toStdString();
  dialog->close();
  DefaultTlsClass = saved;
}

// The strip below the pane holds the last run's first hint, in the window's words; a click on
// it opens the details; a run without hints leaves it empty. The pane is the same as without it.
TEST(DetailsDialog, HintStripShowsTheLastRunsHintAndOpensTheDetails) {
  const TSSLClass saved = DefaultTlsClass;
  ASSERT_TRUE(InitOpenSslLayer());
  TTempDir dir;
  TForm1 form(dir.File("Setting.txt"));
  form.show();
  EXPECT_EQ(form.lblHint->text(), "");
  const QRect strip = form.lblHint->geometry();
  // QRect::bottom() is the last row inside the rectangle, top + height - 1. A pane with top 10 and
  // height 100 has bottom 109, so the strip may start at 110 without overlapping it.
  EXPECT_GE(strip.top(), form.mmoInfo->geometry().bottom() + 1);
  EXPECT_LE(strip.bottom(), form.height() - 1);
  EXPECT_GT(strip.left(), form.btnInfo->geometry().right());
  form.edt1->setText("127.0.0.1");
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
  {
    // Each server lives for one run only, so the port field is filled again from the new server
    // before each click.
    FakeSmtpServer server("S: 220 fake.test ESMTP\nsilence\n");
    form.edt2->setText(QString::fromStdString(server.PortText()));
    form.chkFullSSL->setChecked(true);
    ASSERT_TRUE(testing::RunToEnd(form));
    server.Finish();
  }
  EXPECT_TRUE(form.lblHint->Hint().contains("untick \"FullSSL\" and tick \"AutoTSL\""))
      << form.lblHint->Hint().toStdString();
  // Hint() is the whole hint, while text() is what is drawn and must fit the strip's width; the
  // tooltip keeps the full wording within reach.
  EXPECT_EQ(form.lblHint->toolTip(), form.lblHint->Hint());
  EXPECT_FALSE(form.lblHint->text().isEmpty());
  EXPECT_LE(form.lblHint->fontMetrics().horizontalAdvance(form.lblHint->text()), strip.width());
  EXPECT_FALSE(form.mmoInfo->toPlainText().contains("FullSSL"));

  EXPECT_EQ(form.DetailsWindow(), nullptr);
  QTest::mouseClick(form.lblHint, Qt::LeftButton);
  auto* dialog = dynamic_cast<TDetailsDialog*>(form.DetailsWindow());
  ASSERT_NE(dialog, nullptr);
  const QString text = dialog->txtDetails->toPlainText();
  EXPECT_TRUE(text.contains(form.lblHint->Hint())) << text.toStdString();
  EXPECT_FALSE(text.contains("--")) << text.toStdString();
  dialog->close();

  {
    // The same form runs again, now without FullSSL because this server speaks plain SMTP. The
    // strip has to drop the first run's hint and show this run's outcome.
    FakeSmtpServer server(test::kAcceptOneMail);
    form.edt2->setText(QString::fromStdString(server.PortText()));
    form.chkFullSSL->setChecked(false);
    ASSERT_TRUE(testing::RunToEnd(form));
    ASSERT_TRUE(server.Finish()) << server.ProblemText();
  }
  EXPECT_TRUE(form.mmoInfo->toPlainText().endsWith("Result : \nOK"))
      << form.mmoInfo->toPlainText().toStdString();
  // A run without hints says what it proved.
  EXPECT_TRUE(form.lblHint->Hint().startsWith("OK: no TLS, no login, "))
      << form.lblHint->Hint().toStdString();
  DefaultTlsClass = saved;
}

// ShowDetails is called directly, with no server and no run, and must still open a dialog. The
// whole text is compared, so no empty transcript or certificate section may appear beside the
// message.
TEST(DetailsDialog, BeforeAnyRunItSaysSo) {
  TTempDir dir;
  TForm1 form(dir.File("Setting.txt"));
  form.ShowDetails();
  auto* dialog = dynamic_cast<TDetailsDialog*>(form.DetailsWindow());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->txtDetails->toPlainText(), "No test run yet.\n");
  dialog->close();
}

}  // namespace
}  // namespace qvx
