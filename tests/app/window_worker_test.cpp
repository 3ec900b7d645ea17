// The test run off the window's thread: the real window on the offscreen platform against
// scripted servers (a greeting that never comes in time) and the real aiosmtpd server.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <filesystem>

#include "app/main_window.h"
#include "app_test_env.h"
#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "qt_support.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using testing::TTempDir;

// Connects and then hears nothing for 20 s, as a slow or overloaded server.
constexpr const char* kSlowGreeting = "wait 20000\nS: 220 late.test ESMTP\nsilence\n";

void FillFields(TForm1& form, const std::string& host, const std::string& port) {
  form.edt1->setText(QString::fromStdString(host));
  form.edt2->setText(QString::fromStdString(port));
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
}

QStringList PaneLines(const TForm1& form) {
  return form.mmoInfo->toPlainText().split('\n');
}

// Past the double click that started the run, so the next click is a Cancel.
void WaitPastTheStartingClick() {
  QTest::qWait(QApplication::doubleClickInterval() + 50);
}

class AppWindowWorker : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string path_ = dir_.File("Setting.txt");
};

// While the greeting is awaited the window goes on: its timers fire, the strip names the stage,
// the fields are locked and the button cancels. Cancel ends the run within a second with only
// the time and "Cancelled"; nothing was sent.
TEST_F(AppWindowWorker, SlowGreetingKeepsTheWindowAliveAndCancelEndsIt) {
  FakeSmtpServer server(kSlowGreeting);
  TForm1 form(path_);
  form.show();
  FillFields(form, "127.0.0.1", server.PortText());
  form.mmoInfo->setPlainText("the previous run");
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);

  form.btnTest->click();
  EXPECT_TRUE(form.Running());
  EXPECT_EQ(form.mmoInfo->toPlainText(), "");
  EXPECT_EQ(form.btnTest->text(), "Cancel");
  EXPECT_TRUE(form.btnTest->isEnabled());
  for (QWidget* field : {static_cast<QWidget*>(form.edt1), static_cast<QWidget*>(form.edt4),
                         static_cast<QWidget*>(form.edt10), static_cast<QWidget*>(form.chkAutoTSL),
                         static_cast<QWidget*>(form.chkFullSSL)})
    EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
  const QString connecting =
      QString::fromUtf8("Connecting to 127.0.0.1:%1\u2026").arg(server.Port());
  QTRY_COMPARE_WITH_TIMEOUT(form.lblHint->Hint(), connecting, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(server.Connected(), 5000);
  WaitPastTheStartingClick();
  EXPECT_GT(ticks, 20) << "the window's thread was held";

  QElapsedTimer clock;
  clock.start();
  form.btnTest->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.Running(), 1000);
  EXPECT_LT(clock.elapsed(), 1000);
  const QStringList pane = PaneLines(form);
  ASSERT_EQ(pane.size(), 2) << form.mmoInfo->toPlainText().toStdString();
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(pane[0]).hasMatch());
  EXPECT_EQ(pane[1], "Cancelled");
  EXPECT_EQ(form.btnTest->text(), "Send test mail");
  EXPECT_TRUE(form.edt1->isEnabled());
  EXPECT_EQ(server.Received(), "");
}

// Closing the window during a run cancels it and the window is gone within a second, with its
// fields saved as on any close.
TEST_F(AppWindowWorker, CloseDuringARunEndsItWithinASecond) {
  FakeSmtpServer server(kSlowGreeting);
  TForm1 form(path_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  FillFields(form, "127.0.0.1", server.PortText());
  form.btnTest->click();
  QTRY_VERIFY_WITH_TIMEOUT(server.Connected(), 5000);

  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(form.close());  // not yet: the run ends first
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), 1000);
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_FALSE(form.Running());
  EXPECT_NE(testing::ReadFile(path_).find("to@example.test"), std::string::npos);
  EXPECT_EQ(server.Received(), "");
}

// Three clicks in a row (a double click and one more) start one session, which runs to its end.
TEST_F(AppWindowWorker, ThreeClicksGiveOneSession) {
  FakeSmtpServer server(test::kAcceptOneMail);
  TForm1 form(path_);
  FillFields(form, "127.0.0.1", server.PortText());
  for (int i = 0; i < 3; ++i) form.btnTest->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.Running(), 10000);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(PaneLines(form).mid(1), (QStringList{"", "OK", "Result : ", "OK"}));
  QTest::qWait(100);
  EXPECT_FALSE(form.Running()) << "a queued click started another run";
}

// After success the strip says what was proven; a password that went without TLS is warned of
// (the run itself goes as before).
TEST_F(AppWindowWorker, StripSaysWhatWasProvenAndWarnsOfAClearLogin) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available for /usr/bin/python3";
  const TSSLClass savedClass = DefaultTlsClass;
  ASSERT_TRUE(InitOpenSslLayer());
  const test::TTestCerts& certs = test::TestCerts();
  ::setenv("SSL_CERT_FILE", certs.CaCert.c_str(), 1);
  const struct {
    const char* name;
    bool startTls;
    QString strip;  // a regular expression
  } cases[] = {
      {"STARTTLS", true, "^OK: TLS 1\\.[23], logged in with PLAIN, \\d+\\.\\d\\d s$"},
      {"no TLS", false,
       "^Warning: the password went to the server without TLS \\(AUTH PLAIN\\), readable on the "
       "way; tick \"AutoTSL\" or tick \"FullSSL\"\\. OK: no TLS, logged in with PLAIN, "
       "\\d+\\.\\d\\d s$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmtpdHarness::Options options;
    options.User = "jana";
    options.Password = "secret";
    options.Mechs = "PLAIN";
    if (c.startTls) {
      options.TlsCert = certs.ServerCert;
      options.TlsKey = certs.ServerKey;
    }
    test::SmtpdHarness smtpd(options);
    TForm1 form(path_);
    FillFields(form, "localhost", smtpd.PortText());
    form.edt3->setText("jana");
    form.edt4->setText("secret");
    form.chkAutoTSL->setChecked(c.startTls);
    ASSERT_TRUE(testing::RunToEnd(form));
    EXPECT_TRUE(form.mmoInfo->toPlainText().endsWith("Result : \nOK"))
        << form.mmoInfo->toPlainText().toStdString();
    EXPECT_TRUE(QRegularExpression(c.strip).match(form.lblHint->Hint()).hasMatch())
        << form.lblHint->Hint().toStdString();
    EXPECT_EQ(smtpd.WaitForMessages(1).size(), 1u) << smtpd.ServerLog();
  }
  ::unsetenv("SSL_CERT_FILE");
  DefaultTlsClass = savedClass;
}

}  // namespace
}  // namespace qvx
