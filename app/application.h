#pragma once

#include <QApplication>

namespace qvx {

// Qt cannot carry an exception through its event loop: whatever a handler lets escape is shown
// in the error box here with its message, and the program goes on.
class TApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace qvx
