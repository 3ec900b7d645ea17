#include <QApplication>
#include <csignal>
#include <exception>

#include "app/main_window.h"

namespace {

// Qt cannot carry an exception through its event loop: whatever a handler lets escape is shown
// in the error box here, and the window goes on.
class TApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      qvx::ShowErrorBox(activeWindow(), QString::fromLocal8Bit(e.what()));
    } catch (...) {
      qvx::ShowErrorBox(activeWindow(), QStringLiteral("Unknown error."));
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The TLS library writes to sockets itself; a server that went away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  int rc = 0;
  {
    TApplication app(argc, argv);
    app.setApplicationName(qvx::DesignCaption);
    qvx::TForm1 form;  // its creation loads the settings file
    form.show();
    rc = app.exec();   // closing the window saves the settings file
  }
  return rc;
}
