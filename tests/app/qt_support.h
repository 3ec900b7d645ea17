#pragma once

// A QApplication for the window tests on the offscreen platform (one 1280 x 1024 screen), and a
// catcher that answers the window's modal message boxes while recording what they said.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "tests/support/temp_dir.h"

namespace qvx::testing {

class TQtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    // The program ignores SIGPIPE at start-up; a cancelled TLS run may write to a shut socket.
    std::signal(SIGPIPE, SIG_IGN);
    const char* platform = ::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::string(platform) == "offscreen") {
      config_ = std::make_unique<test::TTempDir>();
      const std::string file = OffscreenScreenConfig(config_->File("screen.json"));
      ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file).c_str(), 1);
    }
    app_ = std::make_unique<TApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    config_.reset();
  }

  // Writes the offscreen platform's description of one screen of `width` x `height` pixels at
  // 96 dpi to `path`; returns `path`.
  static std::string OffscreenScreenConfig(const std::string& path, int width = 1280,
                                           int height = 1024) {
    std::ofstream(path) << "{\"screens\": [{\"name\": \"OffscreenScreen\", \"x\": 0, \"y\": 0, "
                        << "\"width\": " << width << ", \"height\": " << height
                        << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
    return path;
  }

 private:
  std::unique_ptr<test::TTempDir> config_;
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
  // Answers for the next boxes in turn, before Answer.
  std::deque<QMessageBox::StandardButton> Answers;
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
      QMessageBox::StandardButton answer = Answer;
      if (!Answers.empty()) {
        answer = Answers.front();
        Answers.pop_front();
      }
      box->done((box->standardButtons() & answer) ? answer : QMessageBox::Ok);
    }
  }

  QTimer timer_;
};

// Clicks the window's "Send test mail" and waits (bounded) until the run's outcome is shown.
template <class Form>
bool RunToEnd(Form& form, int timeoutMs = 20000) {
  form.btnTest->click();
  return QTest::qWaitFor([&] { return !form.Running(); }, timeoutMs);
}

}  // namespace qvx::testing
