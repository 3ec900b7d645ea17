/*
 * Turns an exception that escapes an event handler into an error box, and reports that event to Qt
 * as not handled.
 */
#include "app/application.h"

#include <exception>

#include "app/main_window.h"

namespace qvx {

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowErrorBox(activeWindow(), QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowErrorBox(activeWindow(), QStringLiteral("Unknown error."));
  }
  return false;
}

}  // namespace qvx
