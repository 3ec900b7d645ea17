// A helper program of the window tests: the real window in a process of its own, so that each
// run has its own platform, screen and scale factor (QT_QPA_PLATFORM, QT_SCALE_FACTOR and
// DISPLAY come from the environment the test gives it). Prints what it saw as "key=value"
// lines.
//
//   window_probe place SETTINGS             where the window and its button landed
//   window_probe cancel SETTINGS HOST PORT  starts a run, cancels it once the server has the
//                                           connection, and tells how long the cancel took

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <iostream>
#include <string>

#include "app/application.h"
#include "app/main_window.h"

namespace {

void Print(const char* key, const QRect& r) {
  std::cout << key << "=" << r.x() << " " << r.y() << " " << r.width() << " " << r.height() << "\n";
}

int Place(qvx::TForm1& form) {
  Print("area", form.screen()->availableGeometry());
  Print("frame", form.frameGeometry());
  Print("geometry", form.geometry());
  Print("minimum", QRect(QPoint(0, 0), form.minimumSize()));
  // The button's part in sight: inside the scroll area's viewport, in screen coordinates.
  const QRect button(form.btnTest->mapToGlobal(QPoint(0, 0)), form.btnTest->size());
  const QWidget* view = form.btnTest->parentWidget()->parentWidget();
  const QRect viewport(view->mapToGlobal(QPoint(0, 0)), view->size());
  Print("button", button.intersected(viewport));
  Print("buttonWhole", button);
  return 0;
}

int Cancel(qvx::TForm1& form, const char* host, const char* port) {
  form.edt1->setText(host);
  form.edt2->setText(port);
  form.edt5->setText("from@example.test");
  form.edt6->setText("to@example.test");
  QElapsedTimer clock;
  clock.start();
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(10);
  form.btnTest->click();
  if (!QTest::qWaitFor([&] { return form.lblHint->Hint().startsWith("Connecting to"); }, 5000))
    return 2;
  QTest::qWait(QApplication::doubleClickInterval() + 200);
  std::cout << "ticks=" << ticks << "\n";
  clock.restart();
  form.btnTest->click();
  if (!QTest::qWaitFor([&] { return !form.Running(); }, 5000)) return 3;
  std::cout << "cancelMs=" << clock.elapsed() << "\n";
  std::cout << "pane=" << form.mmoInfo->toPlainText().split('\n').last().toStdString() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  qvx::TApplication app(argc, argv);
  qvx::TForm1 form(argv[2]);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form, 10000)) return 4;
  QTest::qWait(300);  // the window manager's frame, then the fit that follows it
  const int rc = mode == "place"                 ? Place(form)
                 : mode == "cancel" && argc == 5 ? Cancel(form, argv[3], argv[4])
                                                 : 64;
  std::cout.flush();
  return rc;
}
