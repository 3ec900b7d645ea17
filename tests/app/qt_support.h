#pragma once

// A QApplication for the window tests on the offscreen platform, and a catcher that answers the
// window's modal message boxes while recording what they said.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <memory>
#include <vector>

#include "app/application.h"

namespace qvx::testing {

class TQtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app_ = std::make_unique<TApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TApplication> app_;
};

inline ::testing::Environment* const QtApplication =
    ::testing::AddGlobalTestEnvironment(new TQtApplication);

struct TShownBox {
  QString Title;
  QString Text;
  QMessageBox::Icon Icon;
  QMessageBox::StandardButtons Buttons;
  QString InformativeText;
};

// While alive, every visible QMessageBox is recorded and closed within a few milliseconds, also
// inside the nested loop of the box's own exec(): with Answer when the box has that button,
// else with OK.
class TBoxCatcher {
 public:
  explicit TBoxCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok) : Answer(answer) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }

  QMessageBox::StandardButton Answer;
  std::vector<TShownBox> Boxes;

  std::vector<QString> Texts() const {
    std::vector<QString> texts;
    for (const TShownBox& box : Boxes) texts.push_back(box.Text);
    return texts;
  }

 private:
  void Poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      Boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                       box->informativeText()});
      box->done((box->standardButtons() & Answer) ? Answer : QMessageBox::Ok);
    }
  }

  QTimer timer_;
};

}  // namespace qvx::testing
