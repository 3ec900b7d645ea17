#pragma once

#include <QDialog>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace qvx {

// The caption of the pane's context-menu action and of the dialog it opens.
inline constexpr const char* ShowDetailsText = "Show details\u2026";
inline constexpr const char* DetailsCaption = "Quenvarox - details";

// A separate, read-only window with the last run's transcript, certificate card and hints.
// The text can be selected and copied; "Copy all" puts all of it on the clipboard.
class TDetailsDialog : public QDialog {
 public:
  // `text` is the run's details (UTF-8 where it is valid, else Latin-1), CR LF line ends.
  TDetailsDialog(QWidget* parent, const std::string& text);

  QPlainTextEdit* txtDetails = nullptr;
  QPushButton* btnCopy = nullptr;
  QPushButton* btnClose = nullptr;
};

}  // namespace qvx
