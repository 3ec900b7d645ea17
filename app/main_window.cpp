/*
 * Runs the mail test window: it builds the fields, fills them from the settings file, hands a copy
 * of them to a worker thread for the test run and saves them when the window closes. Widgets are
 * touched on the window's own thread; the worker sends its stage texts and its outcome there as
 * queued calls. The fields as they stood after loading are kept, so that a file that could not be
 * read is written over only after a change and a question. A close during a run cancels it first
 * and is repeated once the outcome is in.
 */
#include "app/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "app/details_dialog.h"
#include "app/window_layout.h"
#include "app/window_run.h"
#include "codec/strutil.h"

namespace qvx {

namespace {

// The window's words for what a hint advises: its own check boxes, no command-line options.
const THintActions kWindowHintActions{
    "tick \"FullSSL\"",
    "untick \"FullSSL\" and tick \"AutoTSL\"",
    "tick \"AutoTSL\"",
    "add its certificate authority to this computer's trust store",
    "The window sends this computer's host name: give the computer a full one, with its domain",
    "the window sends no client certificate: use quenvarox-cli with --cert and --key",
};

}  // namespace

const char* const HelpText =
    "HOST a PORT musí být vyplněno vždy.\r\n\r\n"
    "Quenvarox se autorizuje na serveru vždy v případě, že jsou vypněná pole UserName a "
    "Password.\r\n\r\n"
    "PORT 25 - Pokud nejsou vyplněna pole UserName a Password odesílá se email bez autorizace, "
    "pokud to poštovní server podporuje.\r\n\r\n"
    "POZOR : Poštovní server může také podporovat port 25 bez autorizace pouze v rámci vlastní "
    "domény.\r\n\r\n"
    "Obvyklý port pro odesílání přes SSL šifrování je 465.\r\n\r\n"
    "Další obvyklé poštovní porty jsou 587 a 2525. Detaily a odlišnosti těchto portů jsou k "
    "dohledání na webu.\r\n\r\n";

void ShowErrorBox(QWidget* parent, const QString& message, const QString& note) {
  QMessageBox box(QMessageBox::Critical, DesignCaption, message, QMessageBox::Ok, parent);
  // Qt would otherwise guess the format, and a message with something like a tag in it could be
  // drawn as rich text.
  box.setTextFormat(Qt::PlainText);
  if (!note.isEmpty()) box.setInformativeText(note);
  box.exec();
}

namespace {

// Takes bytes in the locale's encoding. Bytes() below is the way back, so a field is read and
// written with the same conversion.
QString Text(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

void ShowError(QWidget* parent, const std::string& message) {
  ShowErrorBox(parent, Text(message));
}

std::string Bytes(const QLineEdit* edit) {
  return edit->text().toLocal8Bit().toStdString();
}

}  // namespace

bool RegisterDesignFont() {
  // Worked out on the first call and kept, so a failed search is not repeated either.
  static const bool known = [] {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return true;
    bool added = false;
    // The call stands left of the "||" so that the second file is registered even when the first
    // one was added; one success is enough for true.
    for (const char* file :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
      added = QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0 || added;
    return added;
  }();
  return known;
}

THintStrip::THintStrip(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  setTextFormat(Qt::PlainText);
}

void THintStrip::SetHint(const QString& hint) {
  hint_ = hint;
  setToolTip(hint);
  Elide();
}

// Cuts from hint_, not from the label's present text, so a hint shortened in a narrow strip grows
// back when the strip widens. The clamp keeps a strip of 0 or 1 pixels from asking for a negative
// width.
void THintStrip::Elide() {
  setText(fontMetrics().elidedText(hint_, Qt::ElideRight, std::max(width() - 2, 0)));
}

void THintStrip::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void THintStrip::mousePressEvent(QMouseEvent* event) {
  QLabel::mousePressEvent(event);
  // OnClick may be unset, and calling an empty std::function throws.
  if (event->button() == Qt::LeftButton && OnClick) OnClick();
}

TForm1::TForm1() : TForm1(SettingsFilePath()) {}

// The order is needed: FormCreate reads and fills the controls that BuildControls makes.
TForm1::TForm1(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {
  BuildControls();
  FormCreate();
}

// Destroying a std::thread that is still joinable ends the program, so the run is cancelled and
// joined first. cancel_ is set before the thread starts and dropped only after RunEnded has joined
// it, so it is there whenever the thread is joinable.
TForm1::~TForm1() {
  if (worker_.joinable()) {
    cancel_->Cancel();
    worker_.join();
  }
  // This copy of the fields lives as long as the window and holds the loaded password.
  WipeSecret(shownAtStart_.Password);
}

namespace {

// The size the control positions are written for: the report pane ends at 447 + 407 = 854 of 864
// across, the buttons at 378 + 37 = 415 of 421 down.
constexpr QSize kDesignSize(864, 421);

}  // namespace

// Creates the controls inside pnlForm, then sets the tab order and connects the handlers. An
// anchored control gets its design geometry before it is handed to its keeper.
void TForm1::BuildControls() {
  setObjectName("Form1");
  setWindowTitle(DesignCaption);
  RegisterDesignFont();
  QFont font("Tahoma");
  // A size in pixels, not points, keeps the text in proportion to the fixed pixel positions
  // whatever the screen's DPI.
  font.setPixelSize(11);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);
  resize(kDesignSize);

  // The design surface: never smaller than the design, scrolled where the screen is smaller.
  auto* frame = new QVBoxLayout(this);
  // Without margins the scroll area fills the window, so the design size holds for the window and
  // the panel alike.
  frame->setContentsMargins(0, 0, 0, 0);
  scrForm = new QScrollArea(this);
  scrForm->setObjectName("scrForm");
  scrForm->setFrameShape(QFrame::NoFrame);
  scrForm->setWidgetResizable(true);
  scrForm->setFocusPolicy(Qt::NoFocus);  // Tab walks the fields, never the frame around them
  frame->addWidget(scrForm);
  pnlForm = new QWidget;
  pnlForm->setObjectName("pnlForm");
  pnlForm->setMinimumSize(kDesignSize);
  pnlForm->resize(kDesignSize);
  scrForm->setWidget(pnlForm);
  // The viewport and the panel leave their background unpainted, so that the window's colour shows
  // through. This must follow setWidget, which turns the panel's background filling on.
  scrForm->viewport()->setAutoFillBackground(false);
  pnlForm->setAutoFillBackground(false);
  scrForm->resize(kDesignSize);
  FitToScreen(this, kDesignSize, true);

  auto* windowAnchors = new TAnchorKeeper(pnlForm);
  auto place = [](QWidget* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(name);
    w->setGeometry(x, y, width, height);
  };
  auto label = [](QWidget* parent, const char* name, const char* text, int x, int y) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  // A field is announced by its own label, not by its group's title.
  auto edit = [&](QWidget* parent, TAnchorKeeper* keeper, const char* name, int y, int width,
                  QLabel* caption, const char* spoken) {
    auto* e = new QLineEdit(parent);
    place(e, name, 64, y, width, 21);
    keeper->Add(e, akLeft | akTop | akRight);
    caption->setBuddy(e);
    e->setAccessibleName(spoken);
    return e;
  };

  grpSMTP = new QGroupBox("SMTP", pnlForm);
  place(grpSMTP, "grpSMTP", 8, 8, 432, 164);
  windowAnchors->Add(grpSMTP, akLeft | akTop | akRight);
  auto* smtpAnchors = new TAnchorKeeper(grpSMTP);
  lbl1 = label(grpSMTP, "lbl1", "Host", 8, 24);
  edt1 = edit(grpSMTP, smtpAnchors, "edt1", 24, 352, lbl1, "Host");
  lbl2 = label(grpSMTP, "lbl2", "Port", 8, 51);
  edt2 = edit(grpSMTP, smtpAnchors, "edt2", 51, 352, lbl2, "Port");
  lbl3 = label(grpSMTP, "lbl3", "UserName", 8, 78);
  edt3 = edit(grpSMTP, smtpAnchors, "edt3", 78, 352, lbl3, "User name");
  lbl4 = label(grpSMTP, "lbl4", "Password", 8, 105);
  edt4 = edit(grpSMTP, smtpAnchors, "edt4", 105, 352, lbl4, "Password");
  // Hides the characters on the screen only; text() still returns the real password to
  // ReadControls.
  edt4->setEchoMode(QLineEdit::Password);
  chkAutoTSL = new QCheckBox("AutoTSL", grpSMTP);
  place(chkAutoTSL, "chkAutoTSL", 64, 132, 97, 17);
  chkAutoTSL->setAccessibleDescription("STARTTLS when the server offers it");
  chkFullSSL = new QCheckBox("FullSSL", grpSMTP);
  place(chkFullSSL, "chkFullSSL", 216, 132, 97, 17);
  chkFullSSL->setAccessibleDescription("TLS from the first byte");

  grp1 = new QGroupBox("Address", pnlForm);
  place(grp1, "grp1", 8, 178, 432, 194);
  windowAnchors->Add(grp1, akLeft | akBottom);
  auto* addressAnchors = new TAnchorKeeper(grp1);
  lbl5 = label(grp1, "lbl5", "From", 8, 24);
  edt5 = edit(grp1, addressAnchors, "edt5", 24, 351, lbl5, "From");
  lbl6 = label(grp1, "lbl6", "To", 8, 51);
  edt6 = edit(grp1, addressAnchors, "edt6", 51, 351, lbl6, "To");
  lbl7 = label(grp1, "lbl7", "CC", 8, 78);
  edt7 = edit(grp1, addressAnchors, "edt7", 78, 351, lbl7, "CC");
  lbl8 = label(grp1, "lbl8", "BC", 8, 105);
  edt8 = edit(grp1, addressAnchors, "edt8", 105, 351, lbl8, "BC");
  lbl9 = label(grp1, "lbl9", "Subject", 8, 132);
  edt9 = edit(grp1, addressAnchors, "edt9", 132, 351, lbl9, "Subject");
  // Part of the design values: FormCreate reads it back before loading and returns to it when
  // nothing is taken from the file.
  edt9->setText("Quenvarox");
  lbl10 = label(grp1, "lbl10", "Body", 8, 159);
  edt10 = edit(grp1, addressAnchors, "edt10", 159, 351, lbl10, "Body");

  mmoInfo = new QPlainTextEdit(pnlForm);
  place(mmoInfo, "mmoInfo", 447, 8, 407, 380);
  mmoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoInfo->setTabChangesFocus(true);
  // The report is the program's, not the user's: read, selected and copied, never typed into.
  mmoInfo->setReadOnly(true);
  // Must follow setReadOnly, which resets the interaction flags and would drop selection by
  // keyboard.
  mmoInfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mmoInfo->setAccessibleName("Report");
  windowAnchors->Add(mmoInfo, akTop | akRight);

  btnTest = new QPushButton(SendTestMailText, pnlForm);
  place(btnTest, "btnTest", 8, 378, 97, 37);
  windowAnchors->Add(btnTest, akLeft | akBottom);
  btnInfo = new QPushButton("?", pnlForm);
  place(btnInfo, "btnInfo", 400, 378, 41, 37);
  btnInfo->setAccessibleName("Help");
  btnInfo->setToolTip("Help");
  windowAnchors->Add(btnInfo, akLeft | akBottom);
  // Below the pane, right of the buttons: the last run's hint, a way into its details.
  lblHint = new THintStrip(pnlForm);
  // Same left edge and width as the pane, 6 pixels below its end at 8 + 380 = 388.
  place(lblHint, "lblHint", 447, 394, 407, 20);
  windowAnchors->Add(lblHint, akTop | akRight);
  lblHint->OnClick = [this] { ShowDetails(); };

  // Window level: the two groups, the pane, the buttons; inside each group its own order.
  QWidget* const order[] = {edt1, edt2, edt3, edt4,  chkAutoTSL, chkFullSSL, edt5,   edt6,
                            edt7, edt8, edt9, edt10, mmoInfo,    btnTest,    btnInfo};
  // Links neighbours in pairs: 15 controls give 14 calls, and the bound i + 1 keeps the last pair
  // inside the array.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  edt1->setFocus();

  detailsText_ = "No test run yet.\r\n";
  mmoInfo->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(mmoInfo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    try {
      // exec returns once the menu is closed, so the menu can be freed at the end of this block.
      // The point comes in the viewport's coordinates, hence the mapping through the viewport.
      std::unique_ptr<QMenu> menu(CreatePaneMenu());
      menu->exec(mmoInfo->viewport()->mapToGlobal(at));
    } catch (const std::exception& e) {
      ShowError(this, e.what());
    }
  });
  connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
  connect(btnInfo, &QPushButton::clicked, this, [this] { btnInfoClick(); });
}

// The result holds the password in the clear, so a caller that has read a real one must wipe it.
TSettingsValues TForm1::ReadControls() const {
  TSettingsValues v;
  v.Host = Bytes(edt1);
  v.Port = Bytes(edt2);
  v.UserName = Bytes(edt3);
  v.Password = Bytes(edt4);
  v.From = Bytes(edt5);
  v.To = Bytes(edt6);
  v.CC = Bytes(edt7);
  v.BC = Bytes(edt8);
  v.Subject = Bytes(edt9);
  v.Body = Bytes(edt10);
  v.AutoTLS = chkAutoTSL->isChecked();
  v.FullSSL = chkFullSSL->isChecked();
  // A line 4 that did not open goes back as it was until the user types a password.
  if (!edt4->isModified()) v.KeptPasswordLine = keptPasswordLine_;
  return v;
}

// KeptPasswordLine has no control of its own; the caller has to store it in keptPasswordLine_
// after this call.
void TForm1::WriteControls(const TSettingsValues& v) {
  edt1->setText(Text(v.Host));
  edt2->setText(Text(v.Port));
  edt3->setText(Text(v.UserName));
  // setText clears the field's modified flag, so a loaded password does not count as typed.
  // ReadControls relies on this when it decides whether to hand back the kept line.
  edt4->setText(Text(v.Password));
  edt5->setText(Text(v.From));
  edt6->setText(Text(v.To));
  edt7->setText(Text(v.CC));
  edt8->setText(Text(v.BC));
  edt9->setText(Text(v.Subject));
  edt10->setText(Text(v.Body));
  chkAutoTSL->setChecked(v.AutoTLS);
  chkFullSSL->setChecked(v.FullSSL);
}

// Goes in a fixed order: design values, file, controls, rewriting a clear password, the copy for
// later comparison, and the error boxes last. The boxes are modal and run an event loop, so the
// window's state is complete before the first one opens.
void TForm1::FormCreate() {
  try {
    const TSettingsValues design = ReadControls();
    TSettingsValues values = design;
    TWipeOnExit wipe(values.Password);
    TSettingsLoadResult loaded;
    {
      // Held for the load alone. SaveSettingsFile below locks the same std::mutex, which one
      // thread must not lock twice.
      const std::lock_guard<std::mutex> hold(LibraryMutex());
      loaded = LoadSettings(settingsPath_, values);
    }
    // Bytes no settings file holds: nothing of it is taken, and it is kept like an unreadable one.
    if (!loaded.NotText.empty()) {
      // Wiped before the assignment, because a shorter string copied over it can leave the old
      // bytes in the buffer.
      WipeSecret(values.Password);
      values = design;
      loaded.Errors = {loaded.NotText};
      // Skips the save below, which would otherwise write the design values over the file that is
      // to be kept.
      loaded.PasswordWasClear = false;
    }
    unreadAtStart_ = loaded.Unreadable || !loaded.NotText.empty();
    WriteControls(values);
    // Set before the save and before the copy for comparison, since ReadControls takes the kept
    // line from here.
    keptPasswordLine_ = values.KeptPasswordLine;
    // A clear password must leave the disk now, not only when the window closes.
    if (loaded.PasswordWasClear) {
      try {
        // A failure becomes one more entry in the list of errors, so the window still opens with
        // what was loaded.
        SaveSettingsFile();
      } catch (const std::exception& e) {
        loaded.Errors.push_back(std::string(e.what()) +
                                "\nThe password stays in the clear in this file, so a test run "
                                "will not send it.");
      }
    }
    // Read back from the controls instead of copied from values, so that FormClose compares like
    // with like: a text that the conversion to a field alters does not pass for the user's change.
    shownAtStart_ = ReadControls();
    // The note goes below the first error only; with two errors and an unread file, the second box
    // comes without it.
    for (std::size_t i = 0; i < loaded.Errors.size(); ++i)
      ShowErrorBox(this, Text(loaded.Errors[i]),
                   unreadAtStart_ && i == 0 ? QString::fromUtf8(UnreadFileKeptNote) : QString());
  } catch (const std::exception& e) {
    ShowError(this, e.what());
  }
}

void TForm1::FormShow() {
  setWindowTitle(ShownCaption);
}

void TForm1::btnTestClick() {
  try {
    // The button starts or cancels, depending on running_. With a double click interval of 400 ms,
    // a click 150 ms after the start does nothing, and one at 400 ms or later cancels.
    if (!running_) {
      StartRun();
    } else if (runClock_.elapsed() >= QApplication::doubleClickInterval()) {
      // A click this soon after the start is the rest of the click that started the run.
      CancelRun();
    }
  } catch (const std::exception& e) {
    ShowError(this, e.what());
  }
}

// Must not be called during a run: assigning to a joinable std::thread ends the program. RunEnded
// joins the old thread before running_ turns false, so a test of running_ is enough.
void TForm1::StartRun() {
  mmoInfo->clear();
  lblHint->SetHint(QString());
  TSettingsValues fields = ReadControls();
  // Shared by both threads: the window cancels through cancel_, and the worker's own pointer keeps
  // the object alive for as long as it needs it.
  auto cancel = std::make_shared<TRunCancel>();
  cancel_ = cancel;
  SetRunning(true);
  runClock_.start();
  // The worker touches no widget: it posts each stage text and the outcome to this thread.
  worker_ = std::thread([this, fields = std::move(fields), cancel, path = settingsPath_]() mutable {
    // The fields were moved into this closure. It is mutable so that the run can work on them and
    // the password can be wiped on the worker when the run ends.
    TWipeOnExit wipe(fields.Password);
    const auto onStage = [this](const std::string& text) {
      // The text is converted to a QString of its own before the call is queued, because the
      // reference need not last until delivery.
      QMetaObject::invokeMethod(
          this,
          [this, shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
            // Tested on delivery, in the window's thread, where running_ is also written; it needs
            // no lock.
            if (running_) lblHint->SetHint(shown);
          },
          Qt::QueuedConnection);
    };
    // The shared pointer keeps the outcome alive until RunEnded has used it, by which time the
    // worker's own variables are gone.
    auto outcome = std::make_shared<TWindowRunOutcome>(
        RunForWindow(fields, path, *cancel, onStage, kWindowHintActions));
    // Posted after RunForWindow has returned, so stage texts this thread posted earlier are
    // delivered first.
    QMetaObject::invokeMethod(
        this, [this, outcome] { RunEnded(*outcome); }, Qt::QueuedConnection);
  });
}

// Only asks for the stop: running_ stays true until RunEnded. A second call finds the run already
// cancelled and returns, and the button stays disabled until SetRunning enables it again.
void TForm1::CancelRun() {
  if (!running_ || cancel_ == nullptr || cancel_->Cancelled()) return;
  cancel_->Cancel();
  btnTest->setEnabled(false);
  lblHint->SetHint(QStringLiteral("Cancelling\u2026"));
}

void TForm1::RunEnded(const TWindowRunOutcome& outcome) {
  // The outcome is the worker's last word: the join returns at once.
  if (worker_.joinable()) worker_.join();
  cancel_.reset();
  // Must come before close() below, or closeEvent would see a run under way and refuse the close.
  SetRunning(false);
  detailsText_ = outcome.Details;
  lblHint->SetHint(Text(outcome.Strip));
  for (const std::string& line : outcome.Run.PaneLines) mmoInfo->appendPlainText(Text(line));
  if (closeAfterRun_) {
    // Cleared first because the close can still be refused by the user; a flag left set would
    // close the window after the next run. In that case the strip and pane already show this
    // outcome.
    closeAfterRun_ = false;
    close();
    return;
  }
  if (!outcome.Run.Composed) ShowError(this, outcome.Run.Error);
}

void TForm1::SetRunning(bool on) {
  running_ = on;
  // The casts give the braced list one element type; with mixed pointer types the loop would not
  // compile.
  for (QWidget* field :
       {static_cast<QWidget*>(edt1), static_cast<QWidget*>(edt2), static_cast<QWidget*>(edt3),
        static_cast<QWidget*>(edt4), static_cast<QWidget*>(chkAutoTSL),
        static_cast<QWidget*>(chkFullSSL), static_cast<QWidget*>(edt5), static_cast<QWidget*>(edt6),
        static_cast<QWidget*>(edt7), static_cast<QWidget*>(edt8), static_cast<QWidget*>(edt9),
        static_cast<QWidget*>(edt10)})
    field->setEnabled(!on);
  btnTest->setText(on ? CancelRunText : SendTestMailText);
  // Enabled in both states: during a run the button is the way to cancel, and after it this undoes
  // the disabling done by CancelRun.
  btnTest->setEnabled(true);
}

QMenu* TForm1::CreatePaneMenu() {
  // Qt builds a new menu at each call, so the entries added below do not pile up.
  QMenu* menu = mmoInfo->createStandardContextMenu();
  menu->addSeparator();
  QAction* details = menu->addAction(QString::fromUtf8(ShowDetailsText));
  details->setObjectName("actShowDetails");
  connect(details, &QAction::triggered, this, [this] { ShowDetails(); });
  return menu;
}

void TForm1::ShowDetails() {
  try {
    // An open dialog holds the text it was made with, so it is closed and a new one made from
    // detailsText_. The QPointer turns null once Qt deletes a closed dialog, which makes this test
    // enough.
    if (detailsWindow_ != nullptr) detailsWindow_->close();
    auto* dialog = new TDetailsDialog(this, detailsText_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    detailsWindow_ = dialog;
    dialog->show();
    dialog->raise();
  } catch (const std::exception& e) {
    ShowError(this, e.what());
  }
}

QWidget* TForm1::DetailsWindow() const {
  return detailsWindow_.data();
}

void TForm1::btnInfoClick() {
  // HelpText is UTF-8 in the source, so it does not go through Text(), which expects the locale's
  // encoding.
  QMessageBox box(QMessageBox::NoIcon, DesignCaption, QString::fromUtf8(HelpText), QMessageBox::Ok,
                  this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Lets a failure pass to the caller: FormCreate adds it to its error list, FormClose asks about
// it. The caller must not hold LibraryMutex, which is locked here.
void TForm1::SaveSettingsFile() {
  TSettingsValues values = ReadControls();
  TWipeOnExit wipe(values.Password);
  const std::lock_guard<std::mutex> hold(LibraryMutex());
  SaveSettings(settingsPath_, values);
}

// Gives three answers in two values. Save returns true; Discard returns false with
// closeWithoutSaving true; Cancel returns false with closeWithoutSaving false, and the window
// stays. Without a regular file at the path there is nothing to ask about, and the answer is true.
bool TForm1::AskSaveOverUnread(bool& closeWithoutSaving) {
  closeWithoutSaving = false;
  // Something other than a file (a FIFO, a device) is refused by the save itself.
  if (!QFileInfo(Text(settingsPath_)).isFile()) return true;
  QMessageBox box(QMessageBox::Question, DesignCaption,
                  QString::fromUtf8(SaveOverUnreadQuestion).arg(Text(settingsPath_)),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Save)->setText(QString::fromUtf8(SaveOverItText));
  box.button(QMessageBox::Discard)->setText(QString::fromUtf8(KeepTheFileText));
  // Pressing Enter without reading neither writes over the file nor gives up the fields.
  box.setDefaultButton(QMessageBox::Cancel);
  const int answer = box.exec();
  closeWithoutSaving = answer == QMessageBox::Discard;
  return answer == QMessageBox::Save;
}

bool TForm1::FormClose() {
  if (unreadAtStart_) {
    TSettingsValues now = ReadControls();
    TWipeOnExit wipe(now.Password);
    // The file the window could not read stays exactly as it is.
    if (now == shownAtStart_) return true;
    bool closeWithoutSaving = false;
    if (!AskSaveOverUnread(closeWithoutSaving)) return closeWithoutSaving;
  }
  try {
    SaveSettingsFile();
    return true;
  } catch (const std::exception& e) {
    // A file that can never be written must not hold the window open for ever.
    QMessageBox box(QMessageBox::Critical, DesignCaption, Text(e.what()),
                    QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromUtf8(CloseWithoutSavingQuestion).arg(Text(settingsPath_)));
    box.button(QMessageBox::Discard)->setText(QString::fromUtf8(CloseWithoutSavingText));
    box.setDefaultButton(QMessageBox::Cancel);
    // Only the explicit choice closes the window; Cancel or Escape keeps it open with the fields
    // as they are.
    return box.exec() == QMessageBox::Discard;
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
  // Once framed, the title bar must be on the screen too; the button in sight.
  QTimer::singleShot(0, this, [this] {
    FitToScreen(this, kDesignSize, false);
    // Follows FitToScreen, since the scroll position needed depends on the size the window has
    // after it.
    scrForm->ensureWidgetVisible(btnTest, 0, 0);
  });
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The run ends first (within a second); its outcome then closes the window.
  if (running_) {
    // Set before CancelRun, which returns early when the run is already being cancelled; the
    // window then still closes after the outcome.
    closeAfterRun_ = true;
    CancelRun();
    event->ignore();
    return;
  }
  if (FormClose())
    event->accept();
  else
    event->ignore();
}

}  // namespace qvx
