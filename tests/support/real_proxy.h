#pragma once
// Real proxy servers from the distribution (danted, microsocks, tinyproxy), started in the
// foreground on 127.0.0.1 with a configuration written into a fresh temporary folder, stopped
// by their process id. Every wait is bounded.

#include <sys/types.h>

#include <memory>
#include <string>

namespace qvx::test {

class RealProxy {
 public:
  enum Kind {
    Dante,       // SOCKS 5 (danted); with a user, method "username" against system accounts
    Microsocks,  // SOCKS 5 (microsocks); with a user, RFC 1929 against -u/-P
    Tinyproxy,   // HTTP CONNECT (tinyproxy); with a user, Basic authorization
  };

  // Starts the proxy and waits (at most 10 s) until it accepts connections. Returns null and
  // fills *why when the program is missing, cannot run here, or does not come up.
  static std::unique_ptr<RealProxy> Start(Kind kind, const std::string& user = {},
                                          const std::string& password = {},
                                          std::string* why = nullptr);
  ~RealProxy();
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The proxy's own output so far (for failure messages).
  std::string Log() const;

 private:
  RealProxy() = default;
  void Stop();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A system account made for one test run (danted checks "username" logins against the system's
// accounts), removed again in the destructor. Needs root; Create returns null with *why otherwise.
class ThrowawaySystemUser {
 public:
  static std::unique_ptr<ThrowawaySystemUser> Create(std::string* why = nullptr);
  ~ThrowawaySystemUser();
  ThrowawaySystemUser(const ThrowawaySystemUser&) = delete;
  ThrowawaySystemUser& operator=(const ThrowawaySystemUser&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  ThrowawaySystemUser() = default;
  std::string name_;
  std::string password_;
};

}  // namespace qvx::test
