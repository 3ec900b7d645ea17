// How a quenvarox-cli run ends before its stages do: --max-time against a slowloris server that
// keeps every stage just under its own bound (the run ends at the limit, the stage under way
// fails as a time-out and the hint names the limit), and SIGTERM, SIGINT, SIGHUP and SIGKILL
// against a hanging server, for one run and for the children of --each (none outlives the run).

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/raw_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A server that waits for its client longer than any run here lasts.
FakeSmtpServer::Options Patient() {
  FakeSmtpServer::Options options;
  options.StepTimeoutMs = 20000;
  return options;
}

// Every stage within its own bound (a byte well within --timeout, a handshake and a proxy well
// within --connect-timeout), and every one far longer than --max-time.
TEST(CliMaxTime, EndsTheRunAtTheLimitWhateverTheStage) {
  const std::string accepting =
      "S: 220 mx.test\nC* EHLO\nS: 250 mx.test\nC* MAIL FROM:\nS: 250 ok\nC* RCPT TO:\nS: 250 ok\n"
      "C: DATA\nS: 354 go\ndata\n";
  const std::string slowly = "drip 600 250 2.0.0 all of this reply comes very slowly\\r\\n\n";
  const std::vector<ProxyStep> socks =
      Trickled({ProxyStep::ReadN(3)}, std::string("\x05\x00", 2) + "never completes", 2000);
  struct TCase {
    const char* name;
    std::string script;  // the SMTP server's; empty: the SOCKS proxy above is the slow one
    std::vector<std::string> args;
    int exit;
    const char* during;
  } const cases[] = {
      {"the greeting",
       "drip 600 220 mx.test greets very slowly indeed\\r\\n\n",
       {},
       5,
       "while waiting for the greeting"},
      {"the reply to EHLO",
       "S: 220 mx.test\nC* EHLO\n" + slowly,
       {},
       6,
       "while waiting for the reply to EHLO"},
      {"the TLS handshake after STARTTLS",
       "S: 220 mx.test\nC* EHLO\nS: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\n"
       "silence\n",
       {"--starttls", "--connect-timeout", "20000"},
       4,
       "during the TLS handshake"},
      {"the reply to the message",
       accepting + slowly,
       {},
       11,
       "while waiting for the reply to the message"},
      {"a SOCKS proxy that trickles its answer",
       "",
       {"--connect-timeout", "20000"},
       3,
       "while connecting to 127.0.0.1:25 through the SOCKS proxy 127.0.0.1:"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeSmtpServer> server;
    std::optional<ScriptedProxy> proxy;
    std::vector<std::string> args = {"--host",   "127.0.0.1", "--from", "a@x.test",   "--to",
                                     "b@x.test", "--timeout", "1000",   "--max-time", "1.5"};
    if (c.script.empty()) {
      proxy.emplace(socks, false, 20000, 100);
      args.insert(args.end(),
                  {"--port", "25", "--socks", "127.0.0.1:" + std::to_string(proxy->Port())});
    } else {
      server.emplace(c.script, Patient());
      args.insert(args.end(), {"--port", server->PortText()});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Clock::time_point start = Clock::now();
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args);
    EXPECT_LE(MsSince(start), 1500 + 500);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    EXPECT_NE(
        run.Err.find(std::string("hint: The run reached its time limit (1.5 s, --max-time) ") +
                     c.during),
        std::string::npos)
        << run.Err;
  }
}

// --monitoring: the run's time-out is CRITICAL, as a check's own time-out is.
TEST(CliMaxTime, MonitoringReportsTheLimitAsCritical) {
  FakeSmtpServer server("drip 600 220 mx.test greets very slowly indeed\\r\\n\n", Patient());
  const TCliOutcome run =
      RunCliProgram(QVX_CLI_PATH, {"--host", "127.0.0.1", "--port", server.PortText(), "--from",
                                   "a@x.test", "--to", "b@x.test", "--timeout", "1000",
                                   "--max-time", "500ms", "--monitoring"});
  EXPECT_EQ(run.Exit, 2) << run.Out << run.Err;
  EXPECT_NE(run.Out.find("SMTP CRITICAL - 127.0.0.1:" + server.PortText() +
                         ": greeting failed: the reply broke a limit (the time limit of the whole "
                         "run, 500 ms)"),
            std::string::npos)
      << run.Out;
}

// --- signals -------------------------------------------------------------------------------

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// A process that still runs: there, and no zombie.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// A server that takes connections and never says a word.
class THangingServer {
 public:
  int Port() const { return listener_.Port(); }
  // Waits (bounded) until `count` connections came, and keeps them open.
  bool Take(std::size_t count) {
    while (held_.size() < count) {
      RawConn conn = listener_.Accept(10000);
      if (!conn.Valid()) return false;
      held_.push_back(std::move(conn));
    }
    return true;
  }

 private:
  RawListener listener_;
  std::vector<RawConn> held_;
};

TEST(CliSignals, EachPassesTheSignalOnAndLeavesNoChild) {
  const TTempDir dir("qvx-cli-signals");
  struct TCase {
    int signal;
    bool monitoring;
    int exit;
  } const cases[] = {
      {SIGTERM, false, 128 + SIGTERM},
      {SIGINT, false, 128 + SIGINT},
      {SIGHUP, false, 128 + SIGHUP},
      {SIGKILL, false, 128 + SIGKILL},
      {SIGTERM, true, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.monitoring ? ", monitoring" : ""));
    THangingServer server;
    std::vector<std::string> args = {"--stop-after", "ehlo", "--jobs", "3", "--each"};
    for (int k = 0; k < 3; ++k) {
      TSettingsValues v;
      v.Host = "127.0.0.1";
      v.Port = std::to_string(server.Port());
      args.push_back(dir.File("account" + std::to_string(k) + ".txt"));
      SaveSettings(args.back(), v);
    }
    if (c.monitoring) args.push_back("--monitoring");
    TCliProcess cli(QVX_CLI_PATH, args);
    // Every child is in its run, waiting for the greeting.
    ASSERT_TRUE(server.Take(3));
    const std::vector<pid_t> children = ChildrenOf(cli.Pid());
    ASSERT_EQ(children.size(), 3u);
    ASSERT_EQ(::kill(cli.Pid(), c.signal), 0);
    const Clock::time_point sent = Clock::now();
    bool anyAlive = true;
    while (anyAlive && MsSince(sent) < 1000) {
      anyAlive = false;
      for (pid_t child : children) anyAlive = anyAlive || Alive(child);
      if (anyAlive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(anyAlive) << "a child outlived its parent's " << strsignal(c.signal);
    const TCliOutcome run = cli.Finish(5000);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    if (c.monitoring) {
      EXPECT_TRUE(run.Out.starts_with("SMTP UNKNOWN - interrupted by SIGTERM: 0 of 3 accounts OK"))
          << run.Out;
    }
  }
}

// One run: SIGTERM and SIGINT end it at once, as the window's cancel does; 128 + the signal, and
// UNKNOWN for a monitoring check.
TEST(CliSignals, SingleRunEndsAtOnce) {
  struct TCase {
    int signal;
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string out;  // how standard output ends
  } const cases[] = {
      {SIGTERM, "SIGTERM", {}, 128 + SIGTERM, "\nCancelled\n"},
      {SIGINT, "SIGINT", {}, 128 + SIGINT, "\nCancelled\n"},
      {SIGTERM, "SIGTERM", {"--monitoring"}, 3, ": interrupted by SIGTERM\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THangingServer server;
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                                     "--from", "a@x.test",  "--to",   "b@x.test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TCliProcess cli(QVX_CLI_PATH, args);
    ASSERT_TRUE(server.Take(1));
    ASSERT_EQ(::kill(cli.Pid(), c.signal), 0);
    const Clock::time_point sent = Clock::now();
    const TCliOutcome run = cli.Finish(5000);
    EXPECT_LE(MsSince(sent), 1000);
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    EXPECT_TRUE(run.Out.ends_with(c.out)) << run.Out;
    EXPECT_NE(run.Err.find("The run was interrupted (" + std::string(c.name) +
                           "): it was ended at once and nothing more was sent"),
              std::string::npos)
        << run.Err;
  }
}

}  // namespace
}  // namespace qvx::test
