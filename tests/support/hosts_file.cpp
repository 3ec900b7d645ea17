/*
 * Runs a piece of a test in a forked child that sees a chosen text as /etc/hosts, and turns the
 * child's exit status back into GoogleTest failures in the parent. WithHostsFile writes the text
 * to a temporary file and forks; the child takes a mount namespace of its own, binds the file over
 * /etc/hosts, runs the body and exits, while the parent polls for its end and then removes the
 * file. Status 0 means passed, 1 failed checks, and 90 to 92 name the pinning step that was
 * refused.
 */
#include "tests/support/hosts_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

namespace qvx::test {
namespace {

// Exit statuses of a child that could not pin the file.
constexpr int kNoNamespace = 90;
constexpr int kNotPrivate = 91;
constexpr int kNoBindMount = 92;

const std::string kTestNames = std::string("127.0.0.1\t") + kIPv4OnlyName + "\n" +
                               kIPv6OnlyAddress + "\t" + kIPv6OnlyName + "\n";

// Returns the path of a new file holding `text`, or an empty string when it could not be created,
// fully written or made readable; a half-made file is removed first. The caller unlinks the file.
std::string WriteTempHosts(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "qvx-hosts-XXXXXX").string();
  // mkstemp puts the real name in place of the X's, so `path` is usable only after this call.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  // Proxies drop to an unprivileged user and must still read it.
                  ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// In the child: the namespace, the mount, the body; the exit status tells the parent.
[[noreturn]] void RunChild(const std::string& path, const std::function<void()>& body) {
  int status = 0;
  // Must come before both mounts, which would otherwise act on the namespace shared with the
  // parent.
  if (::unshare(CLONE_NEWNS) != 0) {
    status = kNoNamespace;
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without this the bind mount could propagate back to the machine's own namespace.
    status = kNotPrivate;
  } else if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    status = kNoBindMount;
  } else {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    // The fork copied the results the test already had. Counting from here keeps an earlier
    // failure out of this body's verdict: with 2 parts before and 3 after, only index 2 is looked
    // at.
    const int before = result->total_part_count();
    try {
      body();
    } catch (const std::exception& e) {
      // An exception must end here; further up it would unwind into the child's copy of the test
      // runner.
      ADD_FAILURE() << "exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception";
    }
    for (int i = before; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) status = 1;
    }
  }
  // _exit flushes no stdio buffers, so the failure texts would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

const std::vector<THostsFile>& HostsFiles() {
  static const std::vector<THostsFile> files = {
      {"localhost IPv4 only", "127.0.0.1\tlocalhost\n" + kTestNames, false},
      {"stock: localhost IPv4 and IPv6",
       "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n" + kTestNames, true},
  };
  return files;
}

std::string HostsPinningUnavailable() {
  if (::geteuid() != 0) return "pinning /etc/hosts (a private mount namespace) needs root";
  return {};
}

void WithHostsFile(const THostsFile& hosts, const std::function<void()>& body) {
  const std::string path = WriteTempHosts(hosts.Text);
  ASSERT_FALSE(path.empty()) << "cannot write a temporary hosts file";
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(path, body);
  if (pid < 0) {
    ::unlink(path.c_str());
    FAIL() << "fork failed";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool ended = false;
  while (!ended) {
    // WNOHANG gives 0 while the child still runs, which leaves room for the deadline check between
    // polls.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // `ended` stays false, so the assertion after the unlink reports the time-out.
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::unlink(path.c_str());
  ASSERT_TRUE(ended) << "the child did not end within 120 s";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case kNoNamespace:
      FAIL() << "unshare(CLONE_NEWNS) was refused";
    case kNotPrivate:
      FAIL() << "the mounts could not be made private";
    case kNoBindMount:
      FAIL() << "the hosts file could not be bind-mounted over /etc/hosts";
    default:
      // RunChild's status 1 lands here, as does any other status the body itself exits with.
      FAIL() << "checks failed with the hosts file \"" << hosts.Name << "\" (see above)";
  }
}

void ForEachHostsFile(const std::function<void(const THostsFile&)>& body) {
  for (const THostsFile& hosts : HostsFiles()) {
    SCOPED_TRACE(hosts.Name);
    // A fatal failure inside WithHostsFile returns from that call alone, so the remaining hosts
    // files still get their turn.
    WithHostsFile(hosts, [&] { body(hosts); });
  }
}

}  // namespace qvx::test
