#include "app/main_window.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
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
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "app/details_dialog.h"
#include "app/testrun.h"
#include "codec/strutil.h"
#include "diag/diagnostics.h"

namespace qvx {

namespace {

// The window's words for what a hint advises: its own check boxes, no command-line options.
const THintActions kWindowHintActions{
    "tick \"FullSSL\"",
    "untick \"FullSSL\" and tick \"AutoTSL\"",
    "tick \"AutoTSL\"",
    "add its certificate authority to this computer's trust store",
    "The window sends this computer's host name: give the computer a full one, with its domain",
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

namespace {

enum TAnchor { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

// Keeps the children of one parent at their design distance from the edges they are anchored
// to, as the parent grows or shrinks from its design size.
class TAnchorKeeper : public QObject {
 public:
  explicit TAnchorKeeper(QWidget* parent)
      : QObject(parent), parent_(parent), design_(parent->size()) {
    parent->installEventFilter(this);
  }

  void Add(QWidget* child, int anchors) { items_.push_back({child, child->geometry(), anchors}); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent_ && event->type() == QEvent::Resize) Apply();
    return false;
  }

 private:
  struct TItem {
    QPointer<QWidget> Widget;
    QRect Design;
    int Anchors;
  };

  static void Stretch(int& pos, int& len, int delta, bool nearSide, bool farSide) {
    if (nearSide && farSide)
      len += delta;
    else if (farSide)
      pos += delta;
    else if (!nearSide)
      pos += delta / 2;
  }

  void Apply() {
    const int dw = parent_->width() - design_.width();
    const int dh = parent_->height() - design_.height();
    for (const TItem& item : items_) {
      if (item.Widget.isNull()) continue;
      int x = item.Design.x(), y = item.Design.y();
      int w = item.Design.width(), h = item.Design.height();
      Stretch(x, w, dw, item.Anchors & akLeft, item.Anchors & akRight);
      Stretch(y, h, dh, item.Anchors & akTop, item.Anchors & akBottom);
      item.Widget->setGeometry(x, y, std::max(w, 0), std::max(h, 0));
    }
  }

  QWidget* parent_;
  QSize design_;
  std::vector<TItem> items_;
};

}  // namespace

void ShowErrorBox(QWidget* parent, const QString& message) {
  QMessageBox box(QMessageBox::Critical, DesignCaption, message, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

namespace {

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
  static const bool known = [] {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return true;
    bool added = false;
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

void THintStrip::Elide() {
  setText(fontMetrics().elidedText(hint_, Qt::ElideRight, std::max(width() - 2, 0)));
}

void THintStrip::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void THintStrip::mousePressEvent(QMouseEvent* event) {
  QLabel::mousePressEvent(event);
  if (event->button() == Qt::LeftButton && OnClick) OnClick();
}

TForm1::TForm1() : TForm1(SettingsFilePath()) {}

TForm1::TForm1(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {
  BuildControls();
  FormCreate();
}

void TForm1::BuildControls() {
  setObjectName("Form1");
  setWindowTitle(DesignCaption);
  RegisterDesignFont();
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);
  resize(864, 421);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
  }

  auto* windowAnchors = new TAnchorKeeper(this);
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
  auto edit = [&](QWidget* parent, TAnchorKeeper* keeper, const char* name, int y, int width) {
    auto* e = new QLineEdit(parent);
    place(e, name, 64, y, width, 21);
    keeper->Add(e, akLeft | akTop | akRight);
    return e;
  };

  grpSMTP = new QGroupBox("SMTP", this);
  place(grpSMTP, "grpSMTP", 8, 8, 432, 164);
  windowAnchors->Add(grpSMTP, akLeft | akTop | akRight);
  auto* smtpAnchors = new TAnchorKeeper(grpSMTP);
  lbl1 = label(grpSMTP, "lbl1", "Host", 8, 24);
  edt1 = edit(grpSMTP, smtpAnchors, "edt1", 24, 352);
  lbl2 = label(grpSMTP, "lbl2", "Port", 8, 51);
  edt2 = edit(grpSMTP, smtpAnchors, "edt2", 51, 352);
  lbl3 = label(grpSMTP, "lbl3", "UserName", 8, 78);
  edt3 = edit(grpSMTP, smtpAnchors, "edt3", 78, 352);
  lbl4 = label(grpSMTP, "lbl4", "Password", 8, 105);
  edt4 = edit(grpSMTP, smtpAnchors, "edt4", 105, 352);
  edt4->setEchoMode(QLineEdit::Password);
  chkAutoTSL = new QCheckBox("AutoTSL", grpSMTP);
  place(chkAutoTSL, "chkAutoTSL", 64, 132, 97, 17);
  chkFullSSL = new QCheckBox("FullSSL", grpSMTP);
  place(chkFullSSL, "chkFullSSL", 216, 132, 97, 17);

  grp1 = new QGroupBox("Address", this);
  place(grp1, "grp1", 8, 178, 432, 194);
  windowAnchors->Add(grp1, akLeft | akBottom);
  auto* addressAnchors = new TAnchorKeeper(grp1);
  lbl5 = label(grp1, "lbl5", "From", 8, 24);
  edt5 = edit(grp1, addressAnchors, "edt5", 24, 351);
  lbl6 = label(grp1, "lbl6", "To", 8, 51);
  edt6 = edit(grp1, addressAnchors, "edt6", 51, 351);
  lbl7 = label(grp1, "lbl7", "CC", 8, 78);
  edt7 = edit(grp1, addressAnchors, "edt7", 78, 351);
  lbl8 = label(grp1, "lbl8", "BC", 8, 105);
  edt8 = edit(grp1, addressAnchors, "edt8", 105, 351);
  lbl9 = label(grp1, "lbl9", "Subject", 8, 132);
  edt9 = edit(grp1, addressAnchors, "edt9", 132, 351);
  edt9->setText("Quenvarox");
  lbl10 = label(grp1, "lbl10", "Body", 8, 159);
  edt10 = edit(grp1, addressAnchors, "edt10", 159, 351);

  mmoInfo = new QPlainTextEdit(this);
  place(mmoInfo, "mmoInfo", 447, 8, 407, 380);
  mmoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoInfo->setTabChangesFocus(true);
  windowAnchors->Add(mmoInfo, akTop | akRight);

  btnTest = new QPushButton("Send test mail", this);
  place(btnTest, "btnTest", 8, 378, 97, 37);
  windowAnchors->Add(btnTest, akLeft | akBottom);
  btnInfo = new QPushButton("?", this);
  place(btnInfo, "btnInfo", 400, 378, 41, 37);
  windowAnchors->Add(btnInfo, akLeft | akBottom);
  // Below the pane, right of the buttons: the last run's hint, a way into its details.
  lblHint = new THintStrip(this);
  place(lblHint, "lblHint", 447, 394, 407, 20);
  windowAnchors->Add(lblHint, akTop | akRight);
  lblHint->OnClick = [this] { ShowDetails(); };

  // Window level: the two groups, the pane, the buttons; inside each group its own order.
  QWidget* const order[] = {edt1, edt2, edt3, edt4,  chkAutoTSL, chkFullSSL, edt5,   edt6,
                            edt7, edt8, edt9, edt10, mmoInfo,    btnTest,    btnInfo};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  edt1->setFocus();

  detailsText_ = "No test run yet.\r\n";
  mmoInfo->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(mmoInfo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    try {
      std::unique_ptr<QMenu> menu(CreatePaneMenu());
      menu->exec(mmoInfo->viewport()->mapToGlobal(at));
    } catch (const std::exception& e) {
      ShowError(this, e.what());
    }
  });
  connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
  connect(btnInfo, &QPushButton::clicked, this, [this] { btnInfoClick(); });
}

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

void TForm1::WriteControls(const TSettingsValues& v) {
  edt1->setText(Text(v.Host));
  edt2->setText(Text(v.Port));
  edt3->setText(Text(v.UserName));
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

void TForm1::FormCreate() {
  try {
    TSettingsValues values = ReadControls();
    TWipeOnExit wipe(values.Password);
    TSettingsLoadResult loaded = LoadSettings(settingsPath_, values);
    WriteControls(values);
    keptPasswordLine_ = values.KeptPasswordLine;
    // A clear password must leave the disk now, not only when the window closes.
    if (loaded.PasswordWasClear) {
      try {
        SaveSettingsFile();
      } catch (const std::exception& e) {
        loaded.Errors.push_back(std::string(e.what()) +
                                "\nThe password stays in the clear in this file, so a test run "
                                "will not send it.");
      }
    }
    for (const std::string& message : loaded.Errors) ShowError(this, message);
  } catch (const std::exception& e) {
    ShowError(this, e.what());
  }
}

void TForm1::FormShow() {
  setWindowTitle(ShownCaption);
}

void TForm1::btnTestClick() {
  try {
    mmoInfo->clear();
    lblHint->SetHint(QString());
    // Watches the run for "Show details…"; the run and the pane stay as they are without it.
    TDeliveryObserver observer;
    TDeliveryOptions options;
    options.Observer = &observer;
    TSettingsValues fields = ReadControls();
    TWipeOnExit wipe(fields.Password);
    const TTestRunOutcome outcome = RunTestMail(fields, settingsPath_, options);
    detailsText_ = outcome.Composed
                       ? DiagnosticsText(observer, kWindowHintActions)
                       : "The test mail could not be composed: " + outcome.Error + "\r\n";
    const std::vector<std::string> hints =
        outcome.Composed ? BuildHints(observer, kWindowHintActions) : std::vector<std::string>{};
    lblHint->SetHint(hints.empty() ? QString() : Text(hints.front()));
    for (const std::string& line : outcome.PaneLines) mmoInfo->appendPlainText(Text(line));
    if (!outcome.Composed) ShowError(this, outcome.Error);
  } catch (const std::exception& e) {
    ShowError(this, e.what());
  }
}

QMenu* TForm1::CreatePaneMenu() {
  QMenu* menu = mmoInfo->createStandardContextMenu();
  menu->addSeparator();
  QAction* details = menu->addAction(QString::fromUtf8(ShowDetailsText));
  details->setObjectName("actShowDetails");
  connect(details, &QAction::triggered, this, [this] { ShowDetails(); });
  return menu;
}

void TForm1::ShowDetails() {
  try {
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
  QMessageBox box(QMessageBox::NoIcon, DesignCaption, QString::fromUtf8(HelpText), QMessageBox::Ok,
                  this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::SaveSettingsFile() {
  TSettingsValues values = ReadControls();
  TWipeOnExit wipe(values.Password);
  SaveSettings(settingsPath_, values);
}

bool TForm1::FormClose() {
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
    return box.exec() == QMessageBox::Discard;
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FormClose())
    event->accept();
  else
    event->ignore();
}

}  // namespace qvx
