// What the window keeps and how it is read: a settings file it could not read survives the
// close unless a field changed (then the close asks), a FIFO is never replaced, the fields are
// named for a screen reader and the report pane only shows.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/main_window.h"
#include "app_test_env.h"
#include "qt_support.h"

namespace qvx {
namespace {

using testing::ReadFile;
using testing::TBoxCatcher;
using testing::TTempDir;
using testing::WriteFile;

const std::string kSettings =
    "h\r\n25\r\nu\r\n\r\nf\r\nt\r\nc\r\nb\r\ns\r\nbody\r\nFalse\r\nFalse\r\n";

class AppWindowKeep : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string path_ = dir_.File("Setting.txt");
};

// The files a window cannot read as its settings, and how each is made.
struct TUnreadCase {
  const char* name;
  std::string bytes;
  bool unreadableMode;  // mode 000: refused to anyone but root
  const char* reason;   // the start of the load error's reason
};

std::vector<TUnreadCase> UnreadCases() {
  return {
      {"over 1 MiB", std::string(kMaxSettingsFileBytes + 1, 'x'), false, "The file is too large"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
                   16) +
           kSettings,
       false, "Not a text file (byte 0x7F at offset 0)"},
      {"mode 000", kSettings, true, "Permission denied"},
  };
}

// Unchanged fields leave the file's bytes as they were; a changed field makes the close ask,
// and each answer does what it says.
TEST_F(AppWindowKeep, AFileNotReadAtStartIsKeptUnlessAFieldChanged) {
  for (const TUnreadCase& c : UnreadCases()) {
    SCOPED_TRACE(c.name);
    if (c.unreadableMode && ::geteuid() == 0) continue;  // root reads it all the same
    const struct {
      const char* name;
      bool change;
      QMessageBox::StandardButton answer;
      bool closes;
      bool kept;
    } answers[] = {
        {"unchanged", false, QMessageBox::Ok, true, true},
        {"keep the file", true, QMessageBox::Discard, true, true},
        {"cancel", true, QMessageBox::Cancel, false, true},
        {"save over it", true, QMessageBox::Save, true, false},
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.name);
      WriteFile(path_, c.bytes);
      if (c.unreadableMode) ::chmod(path_.c_str(), 0);
      TBoxCatcher catcher(a.answer);
      TForm1 form(path_);
      ASSERT_EQ(catcher.Boxes.size(), 1u);
      EXPECT_TRUE(catcher.Boxes[0].Text.startsWith(
          QString::fromStdString("Cannot open file \"" + path_ + "\". " + c.reason)))
          << catcher.Boxes[0].Text.toStdString();
      EXPECT_EQ(form.edt1->text(), "") << "nothing is taken from such a file";
      form.show();
      if (a.change) form.edt10->setText("typed");
      EXPECT_EQ(form.close(), a.closes);
      ::chmod(path_.c_str(), 0600);
      if (a.kept) {
        EXPECT_EQ(ReadFile(path_), c.bytes);
      } else {
        EXPECT_NE(ReadFile(path_).find("typed"), std::string::npos);
      }
      ASSERT_EQ(catcher.Boxes.size(), a.change ? 2u : 1u);
      if (a.change) {
        const testing::TShownBox& box = catcher.Boxes[1];
        EXPECT_EQ(box.Icon, QMessageBox::Question);
        EXPECT_TRUE(box.Text.contains(QString::fromStdString(path_))) << box.Text.toStdString();
        EXPECT_EQ(box.Buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
      }
      if (!a.closes) form.hide();
    }
  }
}

// A FIFO in the file's place is left a FIFO: untouched when nothing changed, and refused (the
// close then offers to go without saving) when something did.
TEST_F(AppWindowKeep, AFifoIsNeverReplaced) {
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    std::filesystem::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    TBoxCatcher catcher(QMessageBox::Discard);
    TForm1 form(path_);
    form.show();
    if (change) form.edt1->setText("typed");
    EXPECT_TRUE(form.close());
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(catcher.Boxes.size(), change ? 2u : 1u);
    if (change) {
      EXPECT_EQ(catcher.Boxes[1].Text,
                QString::fromStdString("Cannot create file \"" + path_ +
                                       "\". Not a regular file (a pipe or FIFO)"));
    }
  }
}

QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(QAccessible::Name) : QString("(no interface)");
}

TEST_F(AppWindowKeep, EveryControlHasItsOwnAccessibleName) {
  TForm1 form(path_);
  const struct {
    QWidget* widget;
    const char* name;
  } cases[] = {
      {form.edt1, "Host"},
      {form.edt2, "Port"},
      {form.edt3, "User name"},
      {form.edt4, "Password"},
      {form.edt5, "From"},
      {form.edt6, "To"},
      {form.edt7, "CC"},
      {form.edt8, "BC"},
      {form.edt9, "Subject"},
      {form.edt10, "Body"},
      {form.mmoInfo, "Report"},
      {form.btnInfo, "Help"},
      {form.btnTest, "Send test mail"},
      {form.chkAutoTSL, "AutoTSL"},
      {form.chkFullSSL, "FullSSL"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccessibleName(c.widget), c.name);
  // The labels lead to their fields, so a reader that follows them finds the same.
  EXPECT_EQ(form.lbl3->buddy(), form.edt3);
}

// The report takes no typing, yet can be selected and copied.
TEST_F(AppWindowKeep, ThePaneIsReadOnlyButCopyable) {
  TForm1 form(path_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.mmoInfo->setPlainText("12:00:00\n\nOK");
  form.mmoInfo->setFocus();
  QTest::keyClicks(form.mmoInfo, "typed");
  EXPECT_EQ(form.mmoInfo->toPlainText(), "12:00:00\n\nOK");
  EXPECT_TRUE(form.mmoInfo->isReadOnly());
  QTest::keyClick(form.mmoInfo, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(form.mmoInfo, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "12:00:00\n\nOK");
}

}  // namespace
}  // namespace qvx
