// Without OpenSSL the tool still runs and answers every TLS request with a clear text. Checked
// in a child process whose start-up finds no OpenSSL files, against a scripted server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/fake_smtp_server.h"

extern char** environ;

namespace qvx {
namespace {

// Runs the child with stdout into a file; kills it (by its PID) when it overruns 20 s.
std::map<std::string, std::string> RunChild(const std::string& mode, const std::string& port) {
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("qvx-tls-none-" + std::to_string(getpid()) + "-" + mode + ".txt"))
                              .string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string path = TLS_NONE_CHILD;
  char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(port.c_str()),
                  nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::map<std::string, std::string> values;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return values;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child overran its time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::filesystem::remove(out);
  return values;
}

struct NoneCase {
  const char* mode;
  const char* script;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const NoneCase& c, std::ostream* os) {
  *os << c.mode;
}

class TlsNoneTest : public ::testing::TestWithParam<NoneCase> {};

TEST_P(TlsNoneTest, EveryTlsRequestSaysNotCompiled) {
  test::FakeSmtpServer server(GetParam().script);
  auto v = RunChild(GetParam().mode, server.PortText());
  EXPECT_EQ(v["loaded"], "0");
  EXPECT_EQ(v["library"], "ssl_none");
  EXPECT_EQ(v["version"], "Without SSL support");
  EXPECT_EQ(v["open"], "0");
  EXPECT_EQ(v["code"], "10091");
  EXPECT_EQ(v["text"], "SSL/TLS support is not compiled!");
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TlsNoneTest,
    ::testing::Values(
        // TLS from the first byte: the TCP connection is made, nothing is sent.
        NoneCase{"fullssl", "eof\n"},
        // STARTTLS is offered and accepted; the upgrade fails before any further command.
        NoneCase{"autotls",
                 "S: 220 fake ESMTP\n"
                 "C* EHLO\n"
                 "S: 250-fake\n"
                 "S: 250 STARTTLS\n"
                 "C: STARTTLS\n"
                 "S: 220 go ahead\n"
                 "eof\n"}),
    [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace qvx
