#pragma once
// Pins what names resolve to for a piece of a test: the piece runs in a forked child with a
// private mount namespace in which a file of the test's own is bind-mounted over /etc/hosts.
// Programs the child starts (proxies, quenvarox-cli) see the same file. Needs root.
//
// The piece runs after the fork, so it must make its own peers (threads of the parent do not
// exist in the child). GoogleTest failures inside it are printed by the child as they happen
// and fail the calling test.

#include <functional>
#include <string>
#include <vector>

namespace qvx::test {

// Names every pinned hosts file holds besides localhost.
inline constexpr const char* kIPv4OnlyName = "v4.quenvarox.test";  // 127.0.0.1 only
// Only kIPv6OnlyAddress, a documentation address nothing connects to. (Not ::1: for an IPv4
// lookup the C library reads ::1 in the hosts file as 127.0.0.1.)
inline constexpr const char* kIPv6OnlyName = "v6.quenvarox.test";
inline constexpr const char* kIPv6OnlyAddress = "2001:db8::25";

struct THostsFile {
  const char* Name;
  std::string Text;
  // localhost also maps to ::1 (and getaddrinfo answers ::1 first).
  bool LocalhostHasIPv6;
};

// The two kinds of machine the suite must pass on: localhost for 127.0.0.1 alone, and the
// stock form that maps it to ::1 as well.
const std::vector<THostsFile>& HostsFiles();

// Empty when this process can pin /etc/hosts, else why not (the test then skips).
std::string HostsPinningUnavailable();

// Runs `body` in a child that sees `hosts` as /etc/hosts and waits for it (a child that runs
// longer than 120 s is killed); the calling test fails when the child could not pin the file
// or a check inside failed.
void WithHostsFile(const THostsFile& hosts, const std::function<void()>& body);

// WithHostsFile once for each of HostsFiles(), under a SCOPED_TRACE of its name.
void ForEachHostsFile(const std::function<void(const THostsFile&)>& body);

}  // namespace qvx::test
