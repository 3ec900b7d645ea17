#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/settings.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace qvx {

inline constexpr const char* DesignCaption = "Quenvarox";
inline constexpr const char* ShownCaption = "Quenvarox  -  v1.4";

// The box of a failed save on close: the error, this question (%1: the settings file), and a
// button to close anyway.
inline constexpr const char* CloseWithoutSavingQuestion =
    "The settings were not saved to \"%1\". Close the window without saving them?";
inline constexpr const char* CloseWithoutSavingText = "Close without saving";
// The question on close when the settings file could not be read at start and a field changed
// (%1: the settings file), with its two answers besides Cancel.
inline constexpr const char* SaveOverUnreadQuestion =
    "The settings file \"%1\" could not be read when the window opened, so the fields did not "
    "come from it. Save the fields over it, or keep the file as it is?";
inline constexpr const char* SaveOverItText = "Save over it";
inline constexpr const char* KeepTheFileText = "Keep the file";
// Said below the error of a settings file that could not be read at start.
inline constexpr const char* UnreadFileKeptNote =
    "Nothing was loaded from it. It is left as it is unless you change a field.";
inline constexpr const char* SendTestMailText = "Send test mail";
inline constexpr const char* CancelRunText = "Cancel";

// The text of the "?" message box (UTF-8 here; the source of the text is Czech).
extern const char* const HelpText;

// The error box for failures of a handler: a modal box with the message, the window goes on.
// `note`, when given, goes below the message.
void ShowErrorBox(QWidget* parent, const QString& message, const QString& note = QString());

// Makes the window's font, Tahoma, known to the application: when the system's font
// configuration has none, the files of /usr/share/wine/fonts (tahoma.ttf, tahomabd.ttf) are
// registered. Needs the application object; later calls do nothing. True when a Tahoma is there.
bool RegisterDesignFont();

// The strip below the report pane: the last run's first hint on one line (elided to fit, whole
// in its tool tip); a click opens the details dialog.
class THintStrip : public QLabel {
 public:
  explicit THintStrip(QWidget* parent);
  void SetHint(const QString& hint);
  const QString& Hint() const { return hint_; }
  std::function<void()> OnClick;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();
  QString hint_;
};

class TRunCancel;
struct TWindowRunOutcome;

// The main window: the SMTP and address fields, the report pane and the two buttons, placed at
// fixed pixel positions on pnlForm and kept anchored to its edges on resize. pnlForm is never
// smaller than the design: where the screen is, the window fits the screen and pnlForm scrolls.
//
// The test run goes on a worker thread (RunForWindow): meanwhile the window repaints, the fields
// and check boxes are disabled, "Send test mail" reads "Cancel" and the strip shows the stage.
class TForm1 : public QWidget {
 public:
  // The product's window: its settings file is Setting.txt beside the executable.
  TForm1();
  // Tests only: the same window with its settings file at `settingsPath`.
  explicit TForm1(std::string settingsPath);
  // Cancels a run under way and waits for its thread.
  ~TForm1() override;

  const std::string& SettingsPath() const { return settingsPath_; }

  // Handlers; each catches its own failures and shows them in the error box.
  void FormCreate();  // loads the settings file into the controls
  void FormShow();    // sets the caption
  // Starts the test run; during one, cancels it (except for a click that is the rest of the
  // double click that started it). A click never starts a second run while one is running.
  void btnTestClick();
  void btnInfoClick();  // the help message
  // Saves the settings file. When that fails, the error box (naming the file) asks whether to
  // close without saving: true = the window may close, false = it stays. A file that could not
  // be read at start is left as it is unless a field changed; then the close asks first (save
  // over it, keep the file, or stay). A FIFO or a device is never replaced.
  bool FormClose();

  // A test run is under way (from the click until its outcome is shown).
  bool Running() const { return running_; }
  // Asks the run under way to stop; its outcome follows within a second.
  void CancelRun();

  // The report pane's context menu: the pane's own actions and "Show details…" (the caller
  // owns the menu).
  QMenu* CreatePaneMenu();
  // Opens (or raises) the details dialog with the last run's transcript, certificate card and
  // hints; the window stays usable meanwhile.
  void ShowDetails();
  // The dialog while it is open; nullptr otherwise.
  QWidget* DetailsWindow() const;
  // Details of the last run; before the first run a line saying there is none.
  const std::string& DetailsText() const { return detailsText_; }

  TSettingsValues ReadControls() const;
  void WriteControls(const TSettingsValues& values);

  QScrollArea* scrForm = nullptr;
  QWidget* pnlForm = nullptr;
  QGroupBox* grpSMTP = nullptr;
  QLabel* lbl1 = nullptr;
  QLineEdit* edt1 = nullptr;
  QLabel* lbl2 = nullptr;
  QLineEdit* edt2 = nullptr;
  QLabel* lbl3 = nullptr;
  QLineEdit* edt3 = nullptr;
  QLabel* lbl4 = nullptr;
  QLineEdit* edt4 = nullptr;
  QCheckBox* chkAutoTSL = nullptr;
  QCheckBox* chkFullSSL = nullptr;
  QGroupBox* grp1 = nullptr;
  QLabel* lbl5 = nullptr;
  QLineEdit* edt5 = nullptr;
  QLabel* lbl6 = nullptr;
  QLineEdit* edt6 = nullptr;
  QLabel* lbl7 = nullptr;
  QLineEdit* edt7 = nullptr;
  QLabel* lbl8 = nullptr;
  QLineEdit* edt8 = nullptr;
  QLabel* lbl9 = nullptr;
  QLineEdit* edt9 = nullptr;
  QLabel* lbl10 = nullptr;
  QLineEdit* edt10 = nullptr;
  QPlainTextEdit* mmoInfo = nullptr;
  QPushButton* btnTest = nullptr;
  QPushButton* btnInfo = nullptr;
  THintStrip* lblHint = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void SaveSettingsFile();
  void StartRun();
  void RunEnded(const TWindowRunOutcome& outcome);
  void SetRunning(bool on);
  // The question of FormClose for a file not read at start: true = go on saving, false = not.
  bool AskSaveOverUnread(bool& closeWithoutSaving);

  std::string settingsPath_;
  TSettingsValues shownAtStart_;  // the fields as loaded: a change is told against them
  bool unreadAtStart_ = false;    // the file was there and could not be read as settings
  bool running_ = false;
  bool closeAfterRun_ = false;
  QElapsedTimer runClock_;
  std::shared_ptr<TRunCancel> cancel_;
  std::thread worker_;
  std::string keptPasswordLine_;  // line 4 as loaded when it did not open
  std::string detailsText_;
  QPointer<QWidget> detailsWindow_;  // owned by Qt, deleted on close
};

}  // namespace qvx
