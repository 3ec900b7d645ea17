// The SMTP client reading whatever a server sends. The input is the server's whole side of
// the conversation: a loopback peer accepts the client's connection, writes the input and
// closes its sending side, so every reply read ends at the data or at the close, never at a
// time-out. The client runs a whole session (greeting, EHLO/HELO, capabilities, AUTH when byte 1
// bit 0 asks for credentials, a bearer token with bit 1 too, MAIL, RCPT, DATA; with bit 2 as
// queued steps, pipelined when offered); ReadReply, ParseEnhancedStatus and FindCapability then
// see every reply line.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codec/strutil.h"
#include "fuzz/fuzz_support.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace {

// More than this stays unsent: the peer never reads, so the data must fit the socket buffers.
constexpr std::size_t kMaxServerBytes = 65536;

struct TListener {
  int Fd = -1;
  std::string Port;
};

const TListener& Listener() {
  static const TListener listener = [] {
    TListener l;
    l.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVX_FUZZ_CHECK(l.Fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVX_FUZZ_CHECK(::bind(l.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    QVX_FUZZ_CHECK(::listen(l.Fd, 4) == 0);
    socklen_t len = sizeof addr;
    QVX_FUZZ_CHECK(::getsockname(l.Fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    l.Port = std::to_string(ntohs(addr.sin_port));
    return l;
  }();
  return listener;
}

// Accepts the client's connection (bounded wait) and hands it the server's bytes.
int ServeBytes(std::string_view bytes) {
  pollfd p{Listener().Fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return -1;
  const int fd = ::accept4(Listener().Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int sendBuffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  bytes = bytes.substr(0, kMaxServerBytes);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  return fd;
}

// Closes with a reset, so millions of runs leave no TIME_WAIT behind (the peer closed its
// sending side first; an orderly close of the client would leave one on this side).
void Abort(int fd) {
  if (fd < 0) return;
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

void CheckReply(const qvx::TSMTPSend& smtp) {
  QVX_FUZZ_CHECK(smtp.ResultCode() >= -99 && smtp.ResultCode() <= 999);
  // No reply at all only when the connection itself failed.
  QVX_FUZZ_CHECK(smtp.FullResult().Count() <= 1000);
  QVX_FUZZ_CHECK(smtp.FullResult().Count() >= 1 || smtp.ResultCode() == 0);
  QVX_FUZZ_CHECK(smtp.EnhCode1() >= 0 && smtp.EnhCode1() <= 9);
  QVX_FUZZ_CHECK(smtp.EnhCode2() >= -99 && smtp.EnhCode2() <= 999);
  QVX_FUZZ_CHECK(smtp.EnhCode3() >= -99 && smtp.EnhCode3() <= 999);
  (void)smtp.EnhancedStatusText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qvx::fuzz::Bytes(data, size);
  const std::uint8_t options = qvx::fuzz::TakeByte(input);

  qvx::TSMTPSend smtp;
  smtp.TargetHost = "127.0.0.1";
  smtp.TargetPort = Listener().Port;
  smtp.SystemName = "client.invalid";
  smtp.Timeout = 2000;
  smtp.Sock().NonblockSendTimeout = 2000;
  if (options & 1) {
    smtp.UserName = "user";
    smtp.Password = "secret";
    // The token exchange instead: its error challenge is decoded from what the server sent.
    if (options & 2) smtp.OAuthToken = "token";
  }
  int server = -1;
  smtp.Sock().OnStatus = [&](qvx::TBlockSocket* sock, qvx::THookSocketReason reason,
                             const std::string&) {
    if (reason == qvx::HR_Connect && server < 0 && sock->LastErrorCode() == 0)
      server = ServeBytes(input);
  };

  const bool open = smtp.OpenSession();
  CheckReply(smtp);
  for (const std::string keyword : {"AUTH", "SIZE", "STARTTLS", "8bitmime", "AUTH="}) {
    const std::string found = smtp.FindCapability(keyword);
    QVX_FUZZ_CHECK(found.empty() || qvx::UpperAscii(found).compare(0, keyword.size(),
                                                                   qvx::UpperAscii(keyword)) == 0);
  }
  QVX_FUZZ_CHECK(smtp.MaxSize() >= 0 || smtp.ESMTPSize());
  qvx::TStringList message;
  message.Add("Subject: fuzz");
  message.Add("");
  message.Add(".leading dot");
  if (open && (options & 4) != 0) {
    // The queued steps (pipelined when the server offered PIPELINING): each told once, in
    // order, and none accepted once the session has ended.
    std::vector<int> told;
    auto step = [&](int id) {
      return [&, id](bool accepted) {
        CheckReply(smtp);
        QVX_FUZZ_CHECK(!accepted || smtp.SessionEnd().empty());
        told.push_back(id);
      };
    };
    smtp.QueueSender("from@example.invalid", 120, step(0));
    smtp.QueueRecipient("to@example.invalid", step(1));
    smtp.QueueRecipient("cc@example.invalid", step(2));
    smtp.QueueData(step(3));
    smtp.SendQueued();
    smtp.QueueMessage(message, step(4));
    smtp.QueueQuit(step(5));
    smtp.SendQueued();
    QVX_FUZZ_CHECK(told == (std::vector<int>{0, 1, 2, 3, 4, 5}));
  } else if (open) {
    smtp.DeclareSender("from@example.invalid", 120);
    CheckReply(smtp);
    smtp.AddRecipient("to@example.invalid");
    CheckReply(smtp);
    smtp.TransmitData(message);
    CheckReply(smtp);
  }
  // Every reply line, also the continuation lines, goes through the enhanced-code parser.
  const qvx::TStringList lines = smtp.FullResult();
  for (const std::string& line : lines) {
    smtp.ParseEnhancedStatus(line);
    CheckReply(smtp);
  }
  // QUIT then meets a reset connection; its reply is read like all the others above.
  Abort(server);
  smtp.CloseSession();
  // A connection the hook did not take (its connect was interrupted by libFuzzer's timer
  // signal, say) must not be handed to the next input.
  for (int stale; (stale = ::accept4(Listener().Fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    Abort(stale);
  return 0;
}
