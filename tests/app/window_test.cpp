/*
 * Checks the mail window from the outside: its layout, keyboard order, settings file and error
 * boxes. A test usually puts a file or folder at the settings path, builds TForm1 on it, changes
 * fields, closes the window and reads the file back. Building the form loads the settings and a
 * close with changes saves them, so the path must be prepared before the form is built. Errors
 * come out as message boxes, which TBoxCatcher records in the order shown; where a box is expected
 * at load, the catcher has to exist before the form. The last test leaves the window out and
 * checks how the application handles an exception.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <filesystem>

#include "app/main_window.h"
#include "app/protect.h"
#include "app_test_env.h"
#include "codec/stringlist.h"
#include "qt_support.h"
#include "tests/support/read_only.h"

namespace qvx {
namespace {

using testing::ReadFile;
using testing::TBoxCatcher;
using testing::TShownBox;
using testing::TTempDir;
using testing::WriteFile;

// Every line gets its CRLF, the last one too: {"h", "25"} gives "h\r\n25\r\n". An empty string
// still makes a blank line, so the lines after it keep their positions, which matters because the
// settings are found by line index.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

std::vector<std::string> FileLines(const std::string& path) {
  return TStringList::FromText(ReadFile(path)).Items();
}

// GoogleTest builds a new fixture for each test, so settings do not carry over from one test to
// the next. dir_ must stay declared before path_, whose initializer uses it.
class AppWindow : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::string path_ = dir_.File("Setting.txt");
};

// The form is not shown here, and there is no settings file, so these are the state and texts the
// constructor leaves. The caption is still the bare name; showing the window changes it.
TEST_F(AppWindow, ControlsSitAtTheirDesignPlaces) {
  TForm1 form(path_);
  EXPECT_EQ(form.size(), QSize(864, 421));
  EXPECT_EQ(form.windowTitle(), "Quenvarox");
  EXPECT_EQ(form.font().family(), "Tahoma");
  EXPECT_EQ(form.font().pixelSize(), 11);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Halving odd and even sizes in whole pixels can put the centres one pixel apart. The limit
  // allows that on one axis only: one pixel on both adds up to 2 and fails.
  EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 1);

  // The places are relative to the parent widget, so lbl1 and lbl5 can both stand at (8, 24), each
  // in its own group box. That is why the parent's name is checked along with the place.
  const struct {
    const char* name;
    const char* parent;
    QRect rect;  // an empty size: a label, only its place is given
    const char* text;
  } controls[] = {
      {"grpSMTP", "pnlForm", {8, 8, 432, 164}, "SMTP"},
      {"lbl1", "grpSMTP", {8, 24, 0, 0}, "Host"},
      {"edt1", "grpSMTP", {64, 24, 352, 21}, ""},
      {"lbl2", "grpSMTP", {8, 51, 0, 0}, "Port"},
      {"edt2", "grpSMTP", {64, 51, 352, 21}, ""},
      {"lbl3", "grpSMTP", {8, 78, 0, 0}, "UserName"},
      {"edt3", "grpSMTP", {64, 78, 352, 21}, ""},
      {"lbl4", "grpSMTP", {8, 105, 0, 0}, "Password"},
      {"edt4", "grpSMTP", {64, 105, 352, 21}, ""},
      {"chkAutoTSL", "grpSMTP", {64, 132, 97, 17}, "AutoTSL"},
      {"chkFullSSL", "grpSMTP", {216, 132, 97, 17}, "FullSSL"},
      {"grp1", "pnlForm", {8, 178, 432, 194}, "Address"},
      {"lbl5", "grp1", {8, 24, 0, 0}, "From"},
      {"edt5", "grp1", {64, 24, 351, 21}, ""},
      {"lbl6", "grp1", {8, 51, 0, 0}, "To"},
      {"edt6", "grp1", {64, 51, 351, 21}, ""},
      {"lbl7", "grp1", {8, 78, 0, 0}, "CC"},
      {"edt7", "grp1", {64, 78, 351, 21}, ""},
      {"lbl8", "grp1", {8, 105, 0, 0}, "BC"},
      {"edt8", "grp1", {64, 105, 351, 21}, ""},
      {"lbl9", "grp1", {8, 132, 0, 0}, "Subject"},
      {"edt9", "grp1", {64, 132, 351, 21}, "Quenvarox"},
      {"lbl10", "grp1", {8, 159, 0, 0}, "Body"},
      {"edt10", "grp1", {64, 159, 351, 21}, ""},
      {"mmoInfo", "pnlForm", {447, 8, 407, 380}, ""},
      {"btnTest", "pnlForm", {8, 378, 97, 37}, "Send test mail"},
      {"btnInfo", "pnlForm", {400, 378, 41, 37}, "?"},
      {"lblHint", "pnlForm", {447, 394, 407, 20}, ""},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    auto* w = form.findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
    // QRect counts as empty when its width or height is 0, so {8, 24, 0, 0} compares the position
    // alone. A label's size depends on the font.
    if (c.rect.isEmpty()) {
      EXPECT_EQ(w->pos(), c.rect.topLeft());
    } else {
      EXPECT_EQ(w->geometry(), c.rect);
    }
    QString text;
    // The text is read by kind of control; QAbstractButton covers both the check boxes and the
    // push buttons. A widget that fits none of the casts leaves the text empty.
    if (auto* g = qobject_cast<QGroupBox*>(w))
      text = g->title();
    else if (auto* l = qobject_cast<QLabel*>(w))
      text = l->text();
    else if (auto* e = qobject_cast<QLineEdit*>(w))
      text = e->text();
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
      text = b->text();
    else if (auto* m = qobject_cast<QPlainTextEdit*>(w))
      text = m->toPlainText();
    EXPECT_EQ(text, c.text);
  }
  EXPECT_FALSE(form.chkAutoTSL->isChecked());
  EXPECT_FALSE(form.chkFullSSL->isChecked());
  EXPECT_EQ(form.mmoInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// The fields' font is a real Tahoma (the system's, or the one registered from fonts-wine), and
// in it every label fits between its left edge (8) and its edit's (64).
TEST_F(AppWindow, LabelsFitBesideTheirEditsInTahoma) {
  TForm1 form(path_);
  ASSERT_TRUE(RegisterDesignFont());
  // form.font() only repeats the family that was asked for, while QFontInfo tells which one was
  // really matched. A substitute font would be noticed only here.
  EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");
  // The pattern wants digits after "lbl", so lbl1 to lbl10 match and lblHint, which has no edit
  // beside it, stays out.
  const QList<QLabel*> labels = form.findChildren<QLabel*>(QRegularExpression("^lbl\\d+$"));
  ASSERT_EQ(labels.size(), 10);
  for (const QLabel* label : labels) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(QFontInfo(label->font()).family(), "Tahoma");
    // A label at x = 8 has 64 - 8 = 56 pixels. The text's own width is measured as well as the
    // widget's, because a widget narrower than its text would cut it off and still pass the second
    // check.
    const int room = 64 - label->x();
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), room);
    EXPECT_LE(label->x() + label->width(), 64);
  }
}

// The title is overwritten before each show, so the expected caption can only come from showing
// the window, and from a repeated show as much as from the first.
TEST_F(AppWindow, CaptionChangesWhenShown) {
  TForm1 form(path_);
  form.setWindowTitle("something else");
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.windowTitle(), "Quenvarox  -  v1.4");
  form.hide();
  form.setWindowTitle("again");
  // No wait follows this show, so the caption has to be set by the time show() returns.
  form.show();
  EXPECT_EQ(form.windowTitle(), "Quenvarox  -  v1.4");
}

TEST_F(AppWindow, TabWalksTheFieldsThenPaneThenButtons) {
  TForm1 form(path_);
  form.show();
  form.activateWindow();
  // Keyboard focus needs an active window; without this wait focusWidget() could still be null
  // when the first key is sent.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.edt1->setFocus();
  const std::vector<QString> expected = {"edt2",  "edt3",    "edt4",    "chkAutoTSL", "chkFullSSL",
                                         "edt5",  "edt6",    "edt7",    "edt8",       "edt9",
                                         "edt10", "mmoInfo", "btnTest", "btnInfo",    "edt1"};
  std::vector<QString> seen;
  // Fifteen presses starting at edt1 visit the fourteen other controls and come back to edt1,
  // which proves the ring is closed. It also proves that the multi-line mmoInfo passes Tab on
  // instead of taking it as text.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The key goes to whichever widget has the focus now, so each press continues from where the
    // last one landed.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen.push_back(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "");
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(AppWindow, AnchorsFollowTheWindowEdges) {
  TForm1 form(path_);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // Grows the design size of 864 x 421 by 100 across and 60 down. A control held left and right
  // widens (432 + 100 = 532), one held at the right moves (447 + 100 = 547), and one held at the
  // bottom moves down (178 + 60 = 238).
  form.resize(964, 481);
  // The window system may apply the new size later, so this runs the event loop until it has
  // arrived before the geometry is read.
  QTRY_COMPARE(form.size(), QSize(964, 481));
  EXPECT_EQ(form.grpSMTP->geometry(), QRect(8, 8, 532, 164));  // left, top, right
  EXPECT_EQ(form.edt1->geometry(), QRect(64, 24, 452, 21));    // widens with its group
  EXPECT_EQ(form.chkFullSSL->geometry(), QRect(216, 132, 97, 17));
  EXPECT_EQ(form.grp1->geometry(), QRect(8, 238, 432, 194));  // left, bottom
  EXPECT_EQ(form.edt5->geometry(), QRect(64, 24, 351, 21));
  EXPECT_EQ(form.mmoInfo->geometry(), QRect(547, 8, 407, 380));  // top, right
  EXPECT_EQ(form.btnTest->geometry(), QRect(8, 438, 97, 37));
  EXPECT_EQ(form.btnInfo->geometry(), QRect(400, 438, 41, 37));
}

TEST_F(AppWindow, PasswordShowsOnlyMaskCharacters) {
  TSettingsValues v;
  v.Password = "hunter2";
  SaveSettings(path_, v);
  TForm1 form(path_);
  EXPECT_EQ(form.edt4->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form.edt4->text(), "hunter2");
  // displayText() is what the field paints, while text() still returns the real password. The last
  // check compares all 7 characters with the first, so it holds for any mask character the style
  // uses.
  const QString shown = form.edt4->displayText();
  EXPECT_EQ(shown.size(), 7);
  EXPECT_FALSE(shown.contains('h'));
  EXPECT_EQ(shown, QString(7, shown.at(0)));
}

TEST_F(AppWindow, HelpBoxShowsTheSameTextEachTime) {
  TForm1 form(path_);
  TBoxCatcher catcher;
  form.btnInfo->click();
  // Fields are changed between the two clicks to show that the help text does not depend on them.
  form.edt1->setText("anything");
  form.edt4->setText("pw");
  form.btnInfo->click();
  ASSERT_EQ(catcher.Boxes.size(), 2u);
  const QString expected = QString::fromUtf8(
      "HOST a PORT musí být vyplněno vždy.\r\n\r\n"
      "Quenvarox se autorizuje na serveru vždy v případě, že jsou vypněná pole UserName a "
      "Password.\r\n\r\n"
      "PORT 25 - Pokud nejsou vyplněna pole UserName a Password odesílá se email bez autorizace, "
      "pokud to poštovní server podporuje.\r\n\r\n"
      "POZOR : Poštovní server může také podporovat port 25 bez autorizace pouze v rámci vlastní "
      "domény.\r\n\r\n"
      "Obvyklý port pro odesílání přes SSL šifrování je 465.\r\n\r\n"
      "Další obvyklé poštovní porty jsou 587 a 2525. Detaily a odlišnosti těchto portů jsou k "
      "dohledání na webu.\r\n\r\n");
  for (const auto& box : catcher.Boxes) {
    EXPECT_EQ(box.Text, expected);
    EXPECT_EQ(box.Buttons, QMessageBox::Ok);
    EXPECT_EQ(box.Title, "Quenvarox");
  }
}

TEST_F(AppWindow, SettingsRoundTripThroughCloseAndCreate) {
  {
    TForm1 form(path_);
    form.show();
    QLineEdit* edits[] = {form.edt1, form.edt2, form.edt3, form.edt4, form.edt5,
                          form.edt6, form.edt7, form.edt8, form.edt9, form.edt10};
    for (int i = 0; i < 10; ++i) edits[i]->setText(QString("value %1 \u010D").arg(i + 1));
    form.chkFullSSL->setChecked(true);
    EXPECT_TRUE(form.close());
  }
  const std::string bytes = ReadFile(path_);
  // "value 4" is the password field's text and part of no other field's; "value 1" would not do
  // for such a search, as it also matches "value 10".
  EXPECT_EQ(bytes.find("value 4"), std::string::npos) << "clear password in the file";
  EXPECT_TRUE(IsProtectedLine(FileLines(path_).at(3)));

  TBoxCatcher catcher;
  TForm1 again(path_);
  EXPECT_TRUE(catcher.Boxes.empty());
  EXPECT_EQ(again.edt1->text(), QString("value 1 \u010D"));
  EXPECT_EQ(again.edt4->text(), QString("value 4 \u010D"));
  EXPECT_EQ(again.edt10->text(), QString("value 10 \u010D"));
  EXPECT_FALSE(again.chkAutoTSL->isChecked());
  EXPECT_TRUE(again.chkFullSSL->isChecked());
  EXPECT_EQ(ReadFile(path_), bytes) << "a clean load must not rewrite the file";
}

// The form is neither shown nor closed here, so the protected line must already be written while
// the constructor loads the file.
TEST_F(AppWindow, ClearPasswordIsRewrittenProtectedAtOnce) {
  WriteFile(path_,
            Lines({"h", "25", "u", "clear-pw", "f", "t", "c", "b", "s", "body", "True", "False"}));
  TBoxCatcher catcher;
  TForm1 form(path_);
  EXPECT_TRUE(catcher.Boxes.empty());
  EXPECT_EQ(form.edt4->text(), "clear-pw");
  EXPECT_EQ(ReadFile(path_).find("clear-pw"), std::string::npos);
  const std::vector<std::string> lines = FileLines(path_);
  // The rewrite has to keep all 12 lines: ten text fields and the two check boxes. The body is
  // compared below to show that lines after the password did not shift.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_TRUE(IsProtectedLine(lines[3]));
  EXPECT_EQ(UnprotectPassword(lines[3]), "clear-pw");
  EXPECT_EQ(lines[9], "body");
}

TEST_F(AppWindow, ShortFilesReportTheMissingLineAndStillOpen) {
  // The number in the message is the first index not found. An empty file fails at 0; six lines
  // fill indexes 0 to 5, so reading stops at 6.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "List index out of bounds (0)"},
      {Lines({"h", "p", "u", "", "f", "t"}), "List index out of bounds (6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(path_, c.text);
    TBoxCatcher catcher;
    TForm1 form(path_);
    ASSERT_EQ(catcher.Boxes.size(), 1u);
    EXPECT_EQ(catcher.Boxes[0].Text, c.message);
    EXPECT_EQ(catcher.Boxes[0].Icon, QMessageBox::Critical);
    // Fields read before the failure keep their values: in the six-line file "t" is index 5 and
    // reaches edt6. The subject, index 8, is never reached and keeps its default.
    EXPECT_EQ(form.edt6->text(), c.text.empty() ? "" : "t");
    EXPECT_EQ(form.edt9->text(), "Quenvarox");
    form.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
  }
}

// A folder in the file's place: told once at start, and left alone by a close that changed
// nothing.
TEST_F(AppWindow, UnreadableSettingsPathIsToldAndLeftAlone) {
  std::filesystem::create_directory(path_);  // root ignores modes: a folder cannot be read
  TBoxCatcher catcher;
  TForm1 form(path_);
  ASSERT_EQ(catcher.Texts(), std::vector<QString>{QString::fromStdString(
                                 "Cannot open file \"" + path_ + "\". Is a directory")});
  EXPECT_EQ(catcher.Boxes[0].InformativeText, QString::fromUtf8(UnreadFileKeptNote));
  EXPECT_EQ(form.edt9->text(), "Quenvarox");
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_TRUE(form.close());
  // Still only the box from the load: no field was changed, so the close did not try to save and
  // had nothing to report.
  EXPECT_EQ(catcher.Boxes.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(AppWindow, FailedSaveKeepsTheOldFile) {
  TSettingsValues v;
  v.Host = "old";
  SaveSettings(path_, v);
  const std::string old = ReadFile(path_);
  TForm1 form(path_);
  // The form is loaded before the key folder is blocked, so only the save can fail. The new
  // password makes that save need the key.
  form.edt4->setText("needs the key");
  // The key folder blocked by a file: the password cannot be protected, so nothing is written.
  ProtectPassword("makes the key folder");
  // The ProtectPassword call just above makes sure the folder exists, since the rename below would
  // throw without it.
  const std::string keyFolder = std::filesystem::path(ProtectionKeyPath()).parent_path().string();
  const std::string keyFolderMoved = keyFolder + ".moved";
  std::filesystem::rename(keyFolder, keyFolderMoved);
  // A plain file under the folder's name keeps the folder from being created, and works for root
  // too, unlike permission bits.
  WriteFile(keyFolder, "");
  TBoxCatcher catcher;
  form.show();
  const bool closed = form.close();
  // The real folder is put back before any check, because a failed ASSERT leaves the test at once
  // and later tests would then find the key folder blocked.
  std::filesystem::remove(keyFolder);
  std::filesystem::rename(keyFolderMoved, keyFolder);
  EXPECT_FALSE(closed);
  ASSERT_EQ(catcher.Boxes.size(), 1u);
  EXPECT_TRUE(catcher.Boxes[0].Text.startsWith("Cannot create the password key folder"));
  EXPECT_EQ(ReadFile(path_), old);
}

TEST_F(AppWindow, UnopenablePasswordIsToldOnceAndNotRewritten) {
  // With a key already there, the box can only be about the line itself and not about an absent
  // key.
  ProtectPassword("this user's key exists; the line below was sealed with another");
  WriteFile(path_, Lines({"h", "25", "u",
                          "{qvx-protected-v1}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          "f", "t", "c", "b", "s", "body", "False", "False"}));
  const std::string before = ReadFile(path_);
  TBoxCatcher catcher;
  TForm1 form(path_);
  ASSERT_EQ(catcher.Boxes.size(), 1u);
  EXPECT_TRUE(catcher.Boxes[0].Text.contains("cannot be opened"))
      << catcher.Boxes[0].Text.toStdString();
  EXPECT_EQ(form.edt4->text(), "");
  // The body comes after the password in the file, so this shows that loading went on past the
  // line that would not open.
  EXPECT_EQ(form.edt10->text(), "body");
  // A clear password is rewritten on load, but this line must stay byte for byte, or a password
  // that another key could open would be lost.
  EXPECT_EQ(ReadFile(path_), before);
}

// A save that fails on close no longer holds the window: the error box names the file and offers
// to close without saving.
TEST_F(AppWindow, FailedSaveOnCloseOffersToCloseWithoutSaving) {
  std::filesystem::create_directory(path_);  // root ignores modes: a folder cannot be replaced
  const struct {
    const char* name;
    QMessageBox::StandardButton answer;
    bool closes;
  } cases[] = {
      {"close without saving", QMessageBox::Discard, true},
      {"cancel keeps the window", QMessageBox::Cancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catcher answers with the button given here, which decides whether the close goes
    // through. Both cases use the same folder, so the first must leave it in place for the second.
    TBoxCatcher catcher(c.answer);
    TForm1 form(path_);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.edt1->setText("changed");  // unchanged, the folder would simply be left alone
    EXPECT_EQ(form.close(), c.closes);
    EXPECT_EQ(form.isVisible(), !c.closes);
    ASSERT_EQ(catcher.Boxes.size(), 2u);  // the failed load, then the failed save
    const TShownBox& box = catcher.Boxes[1];
    EXPECT_EQ(box.Text,
              QString::fromStdString("Cannot create file \"" + path_ + "\". Is a directory"));
    EXPECT_TRUE(box.InformativeText.contains(QString::fromStdString(path_)))
        << box.InformativeText.toStdString();
    EXPECT_TRUE(box.Buttons.testFlag(QMessageBox::Discard));
    EXPECT_TRUE(box.Buttons.testFlag(QMessageBox::Cancel));
  }
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

// A system-wide install: the user may write the file but not its folder. Closing saves in place.
TEST_F(AppWindow, WritableFileInAReadOnlyFolderIsSavedOnClose) {
  const test::TReadOnlyPlace place(
      dir_, Lines({"h", "25", "u", "", "f", "t", "c", "b", "s", "body", "False", "False"}));
  if (!place.Active()) GTEST_SKIP() << "this file system cannot make a folder read-only";
  const std::string& path = place.File();
  TBoxCatcher catcher;
  TForm1 form(path);
  form.show();
  form.edt10->setText("changed body");
  form.edt4->setText("new-pw");
  EXPECT_TRUE(form.close());
  // The message after << is evaluated only when the check fails, so Boxes[0] is read only if there
  // is a box.
  EXPECT_TRUE(catcher.Boxes.empty()) << catcher.Boxes[0].Text.toStdString();
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[9], "changed body");
  EXPECT_EQ(UnprotectPassword(lines[3]), "new-pw");
}

// A password line that does not open survives the window: closing writes it back as it was,
// unless a new password was typed.
TEST_F(AppWindow, UnopenablePasswordLineSurvivesClose) {
  ProtectPassword("this user's key exists; the line below was sealed with another");
  const std::string foreign =
      "{qvx-protected-v1}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (const char* typed : {"", "typed-pw"}) {
    SCOPED_TRACE(typed);
    // Written anew for each case, since the close in the first one has changed the file.
    WriteFile(path_, Lines({"h", "25", "u", foreign.c_str(), "f", "t", "c", "b", "s", "body",
                            "False", "False"}));
    TBoxCatcher catcher;
    TForm1 form(path_);
    ASSERT_EQ(catcher.Boxes.size(), 1u);
    EXPECT_TRUE(catcher.Boxes[0].Text.contains("kept in the file unchanged"))
        << catcher.Boxes[0].Text.toStdString();
    form.show();
    // Makes the close save in both cases. Without a change the file would be left alone, and
    // finding the old password line in it would prove nothing.
    form.edt10->setText("changed body");
    // Sent as key presses, so the field changes the way it does under a user's hands. In the ""
    // case it is not touched and stays empty, which must not be taken for a wish to clear the
    // password.
    if (*typed) QTest::keyClicks(form.edt4, typed);
    EXPECT_TRUE(form.close());
    const std::vector<std::string> lines = FileLines(path_);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[9], "changed body");
    if (*typed) {
      EXPECT_EQ(UnprotectPassword(lines[3]), typed);
    } else {
      EXPECT_EQ(lines[3], foreign);
    }
  }
}

// An error escaping a handler reaches the error box and the program goes on.
TEST(AppApplication, EscapedErrorIsShownAndTheLoopGoesOn) {
  // Counts its own events and throws on the first. The count goes up before the throw, so it
  // reaches 2 only if the second event is still delivered after the error.
  struct TThrower : QObject {
    int Events = 0;
    bool event(QEvent* e) override {
      if (e->type() != QEvent::User) return QObject::event(e);
      if (++Events == 1) throw std::runtime_error("handler failed");
      return true;
    }
  } thrower;
  TBoxCatcher catcher;
  // Posted events wait in the queue and are owned by Qt, hence the new without a delete. Both are
  // delivered inside the QTRY_COMPARE below, which runs the event loop, so the exception passes
  // through Qt's delivery and not through this function's own calls.
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  QTRY_COMPARE(thrower.Events, 2);
  ASSERT_EQ(catcher.Boxes.size(), 1u);
  EXPECT_EQ(catcher.Boxes[0].Text, "handler failed");
  EXPECT_EQ(catcher.Boxes[0].Icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace qvx
