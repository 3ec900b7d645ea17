/*
 * Shows a run's details in a window of their own. The text passes through one step that settles
 * line ends and encoding, then sits in a read-only editor, and the copy button takes it from that
 * editor, not from the bytes passed in.
 */
#include "app/details_dialog.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qvx {

namespace {

// The run's details come made safe (TerminalSafe: valid UTF-8, outside bytes as visible
// escapes); any other text that is not UTF-8 is shown byte for byte.
QString DetailsQString(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Drops just the CR of a CR LF pair: "a\r\nb" becomes "a\nb", while a lone CR stays, even as
    // the last byte.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  const QByteArray raw(text.data(), static_cast<qsizetype>(text.size()));
  const QString utf8 = QString::fromUtf8(raw);
  // fromUtf8 puts this character where it cannot decode a byte, so finding it sends the whole text
  // to Latin-1, which has a character for any byte.
  if (!utf8.contains(QChar::ReplacementCharacter)) return utf8;
  return QString::fromLatin1(raw);
}

}  // namespace

TDetailsDialog::TDetailsDialog(QWidget* parent, const std::string& text) : QDialog(parent) {
  setWindowTitle(DetailsCaption);
  setObjectName("DetailsDialog");
  resize(760, 520);
  txtDetails = new QPlainTextEdit(this);
  txtDetails->setObjectName("txtDetails");
  txtDetails->setReadOnly(true);
  // Comes after setReadOnly, which sets these flags itself and would leave out selection by
  // keyboard.
  txtDetails->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  txtDetails->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtDetails->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  txtDetails->setPlainText(DetailsQString(text));
  btnCopy = new QPushButton("Copy all", this);
  btnClose = new QPushButton("Close", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnCopy);
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(txtDetails);
  layout->addLayout(buttons);
  connect(btnCopy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(txtDetails->toPlainText()); });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
}

}  // namespace qvx
