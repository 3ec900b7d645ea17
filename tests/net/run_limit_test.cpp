// The limit of a whole run on the socket: every wait ends by it whatever its own time-out (a
// read, a connect that is never answered, a TLS handshake), and once it has passed nothing more
// moves: no connect, no send, no read from the network.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "net/ssl.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/net/socket_fixture.h"
#include "tests/support/raw_peer.h"

namespace qvx {
namespace {

using test::MsSince;
using test::RawConn;
using test::RawListener;
using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 400;
// Scheduling and sanitizers on top of the limit.
constexpr long long kSlackMs = 600;

// A listener whose queue is full: a further connect is never answered (its SYNs are dropped).
class TFullListener {
 public:
  TFullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) port_ = 0;
  }
  ~TFullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  TFullListener(const TFullListener&) = delete;
  TFullListener& operator=(const TFullListener&) = delete;
  std::string PortText() const { return std::to_string(port_); }
  bool Ready() const { return port_ != 0; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(RunLimit, EndsEveryWaitOfItsOwnBound) {
  ASSERT_TRUE(InitOpenSslLayer());
  const TFullListener full;
  ASSERT_TRUE(full.Ready());
  RawListener quiet;  // takes connections, says nothing
  struct TCase {
    const char* name;
    std::function<void(TTCPBlockSocket&)> step;
  } const cases[] = {
      {"a connect never answered, without a limit of its own",
       [&](TTCPBlockSocket& s) { s.ConnectTo("127.0.0.1", full.PortText()); }},
      {"a read with a long time-out",
       [&](TTCPBlockSocket& s) {
         s.ConnectTo("127.0.0.1", std::to_string(quiet.Port()));
         ASSERT_EQ(s.LastErrorCode(), 0);
         s.ReceiveLine(60000);
       }},
      {"a TLS handshake with a long limit of its own",
       [&](TTCPBlockSocket& s) {
         s.ConnectTo("127.0.0.1", std::to_string(quiet.Port()));
         ASSERT_EQ(s.LastErrorCode(), 0);
         s.ConnectionTimeout = 60000;
         s.StartTlsClient();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPBlockSocket s;
    s.SetRunLimit(TDeadline(kLimitMs));
    const Clock::time_point start = Clock::now();
    c.step(s);
    EXPECT_LE(MsSince(start), kLimitMs + kSlackMs);
    EXPECT_EQ(s.LastErrorCode(), WSAETIMEDOUT) << s.LastErrorText();
    EXPECT_TRUE(s.RunLimitReached());
    EXPECT_EQ(s.LastErrorText(), "Connection timed out (the time limit of the whole run ran out)");
  }
}

TEST(RunLimit, OncePassedNothingMoves) {
  RawListener listener;
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", std::to_string(listener.Port()));
  ASSERT_EQ(s.LastErrorCode(), 0);
  RawConn peer = listener.Accept(2000);
  ASSERT_TRUE(peer.Valid());
  const std::string lines = "read\r\nbuffered\r\n";
  ASSERT_TRUE(peer.Send(lines));
  for (int i = 0; i < 200 && s.PendingBytes() < static_cast<int>(lines.size()); ++i)
    test::SleepFor(5);
  EXPECT_EQ(s.ReceiveLine(2000), "read");
  s.SetRunLimit(TDeadline(0));
  // Buffered bytes are still handed out; nothing new is read, sent or connected.
  EXPECT_EQ(s.ReceiveLine(2000), "buffered");
  EXPECT_EQ(s.ReceiveLine(2000), "");
  EXPECT_EQ(s.LastErrorCode(), WSAETIMEDOUT);
  s.SendText("QUIT\r\n");
  EXPECT_EQ(s.LastErrorCode(), WSAETIMEDOUT);
  EXPECT_EQ(s.SentBytes(), 0);
  s.CloseConnection();
  EXPECT_EQ(peer.RecvAll(500), "");
  s.ConnectTo("127.0.0.1", std::to_string(listener.Port()));
  EXPECT_EQ(s.LastErrorCode(), WSAETIMEDOUT);
  EXPECT_FALSE(listener.Accept(200).Valid());
}

}  // namespace
}  // namespace qvx
