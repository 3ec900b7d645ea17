// Where the window lands: the probe program (window_probe.cpp) shows the real window in a
// process of its own, at each scale factor, on the offscreen platform with a 1280 x 1024 screen
// and, where Xvfb is installed, on a real X server of that size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRect>
#include <QSize>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app_test_env.h"
#include "qt_support.h"
#include "tests/support/fake_smtp_server.h"

extern char** environ;

namespace qvx {
namespace {

using testing::TTempDir;

// A child process of this test, ended by its PID when the test is done with it.
class TChild {
 public:
  TChild(std::vector<std::string> args, const std::map<std::string, std::string>& env,
         const std::string& output) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asked to end first (an X server then removes its lock file and socket), then made to.
  ~TChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(2000) == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // The exit status within `timeoutMs`, or -1.
  int Wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The probe's "key=value" lines.
std::map<std::string, std::string> RunProbe(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            int& status) {
  TTempDir dir;
  const std::string output = dir.File("probe.out");
  std::vector<std::string> argv{QVX_WINDOW_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // The X platform's D-Bus library keeps a buffer to the end, which a leak check would count.
  std::map<std::string, std::string> withOptions = env;
  withOptions["ASAN_OPTIONS"] = "detect_leaks=0";
  TChild child(argv, withOptions, output);
  status = child.Wait(30000);
  std::map<std::string, std::string> values;
  std::istringstream lines(testing::ReadFile(output));
  for (std::string line; std::getline(lines, line);)
    if (const std::size_t eq = line.find('='); eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

QRect Rect(const std::string& text) {
  std::istringstream in(text);
  int x = 0, y = 0, w = 0, h = 0;
  in >> x >> y >> w >> h;
  return QRect(x, y, w, h);
}

// At every scale factor the whole frame (title bar included) lies inside the screen's available
// area, "Send test mail" is whole in sight, the minimum size is the design or the area if that is
// smaller, and at scale 1 the window has exactly its design size.
void ExpectPlacedWithin(const std::map<std::string, std::string>& env, const std::string& tag) {
  TTempDir dir;
  for (const char* factor : {"1", "1.5", "2"}) {
    SCOPED_TRACE(tag + " at QT_SCALE_FACTOR=" + factor);
    std::map<std::string, std::string> withFactor = env;
    withFactor["QT_SCALE_FACTOR"] = factor;
    withFactor["HOME"] = dir.Path().string();
    withFactor["XDG_CONFIG_HOME"] = dir.File("config");
    int status = 0;
    const auto values = RunProbe({"place", dir.File("Setting.txt")}, withFactor, status);
    ASSERT_EQ(status, 0);
    const QRect area = Rect(values.at("area"));
    const QRect frame = Rect(values.at("frame"));
    const QSize minimum = Rect(values.at("minimum")).size();
    EXPECT_EQ(area.width(), static_cast<int>(1280 / std::stod(factor)));
    EXPECT_TRUE(area.contains(frame)) << values.at("frame") << " in " << values.at("area");
    EXPECT_EQ(Rect(values.at("button")), Rect(values.at("buttonWhole")));
    EXPECT_TRUE(area.contains(Rect(values.at("button"))));
    const QSize margins = frame.size() - Rect(values.at("geometry")).size();
    EXPECT_EQ(minimum, QSize(864, 421).boundedTo(area.size() - margins));
    if (std::string(factor) == "1") {
      EXPECT_EQ(minimum, QSize(864, 421));
    }
  }
}

TEST(AppWindowScreen, PlacedInsideTheScreenAtEveryScaleFactor) {
  TTempDir dir;
  const std::string config =
      testing::TQtApplication::OffscreenScreenConfig(dir.File("screen.json"));
  ExpectPlacedWithin({{"QT_QPA_PLATFORM", "offscreen:configfile=" + config}}, "offscreen");
}

// A real X server, where the test machine has one: placement, and a run cancelled there.
TEST(AppWindowScreen, UnderXvfb) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/Xvfb";
  TTempDir dir;
  const std::string displayFile = dir.File("display");
  TChild xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
               "tcp", "-dpi", "96"},
              {}, displayFile);
  std::string display;
  for (int i = 0; i < 250 && display.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = testing::ReadFile(displayFile);
    if (!text.empty() && text.back() == '\n') display = ":" + text.substr(0, text.size() - 1);
  }
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display}};
  ExpectPlacedWithin(env, "Xvfb");

  test::FakeSmtpServer server("wait 20000\nS: 220 late.test ESMTP\nsilence\n");
  std::map<std::string, std::string> runEnv = env;
  runEnv["HOME"] = dir.Path().string();
  runEnv["XDG_CONFIG_HOME"] = dir.File("config");
  int status = 0;
  const auto values =
      RunProbe({"cancel", dir.File("Setting.txt"), "127.0.0.1", server.PortText()}, runEnv, status);
  ASSERT_EQ(status, 0);
  EXPECT_GT(std::stoi(values.at("ticks")), 20);
  EXPECT_LT(std::stoi(values.at("cancelMs")), 1000);
  EXPECT_EQ(values.at("pane"), "Cancelled");
  EXPECT_EQ(server.Received(), "");
}

}  // namespace
}  // namespace qvx
