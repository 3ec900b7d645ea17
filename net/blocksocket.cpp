#include "net/blocksocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "codec/strutil.h"

namespace qvx {

namespace {

constexpr int32_t kMaxPending = 65536;
// FlushInput gives up after this many chunks so a peer that never stops cannot hold a close.
constexpr int kFlushChunkLimit = 4096;

// poll() on one handle, restarted after a signal with the time that is left.
int PollOne(TSocket handle, short events, int32_t timeout, short& revents) {
  pollfd pfd{handle, events, 0};
  const uint32_t start = TickNow();
  int32_t left = timeout < 0 ? -1 : timeout;
  for (;;) {
    const int rc = ::poll(&pfd, 1, left);
    if (rc >= 0 || errno != EINTR) {
      revents = pfd.revents;
      return rc;
    }
    if (timeout >= 0) {
      const uint32_t spent = ElapsedTicks(start, TickNow());
      left = spent >= static_cast<uint32_t>(timeout) ? 0 : timeout - static_cast<int32_t>(spent);
    }
  }
}

std::string ToText(long long value) { return std::to_string(value); }

// Offset of the first CR or LF in [p, p + n), n when there is none. Reply lines are short and
// this runs once per line, so it tests eight bytes per step instead of calling out per line.
std::size_t FirstBreakByte(const char* p, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      const uint64_t cr = word ^ (kOnes * '\r');
      const uint64_t lf = word ^ (kOnes * '\n');
      // High bit set in each byte that is zero; borrows only reach bytes above the first
      // hit, so the lowest set bit marks the first CR or LF exactly.
      const uint64_t hits = (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHigh;
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') return i;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TBlockSocket

TBlockSocket::TBlockSocket() = default;

TBlockSocket::~TBlockSocket() {
  if (handle_ != kInvalidSocket) {
    ::close(handle_);
    handle_ = kInvalidSocket;
  }
}

void TBlockSocket::MaxBandwidth(int32_t bytesPerSecond) {
  MaxSendBandwidth = bytesPerSecond;
  MaxRecvBandwidth = bytesPerSecond;
}

void TBlockSocket::SetAddressFamily(TSocketFamily family) { Family = family; }

void TBlockSocket::ClearBuffer() {
  rbuf_.clear();
  rpos_ = 0;
}

void TBlockSocket::CompactBuffer() {
  if (rpos_ == 0) return;
  if (rpos_ >= rbuf_.size()) {
    ClearBuffer();
  } else if (rpos_ >= rbuf_.size() - rpos_) {
    // Moving the rest costs no more than what was consumed since the last move.
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
}

void TBlockSocket::ResetError() {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
}

void TBlockSocket::SetLastError(int32_t code) {
  lastErrorCode_ = code;
  lastErrorText_ = DescribeError();
}

int32_t TBlockSocket::CheckResult(int osResult) {
  const int err = errno;
  ResetError();
  if (osResult == -1) SetLastError(MapErrno(err));
  return lastErrorCode_;
}

std::string TBlockSocket::DescribeError() { return SocketErrorText(lastErrorCode_); }

void TBlockSocket::RaiseOnError() {
  if (lastErrorCode_ == 0) {
    lastErrorText_.clear();  // every describer gives "" for success; skip the lookup per line
    return;
  }
  lastErrorText_ = DescribeError();
  if (lastErrorCode_ == 0 || lastErrorCode_ == WSAEWOULDBLOCK ||
      lastErrorCode_ == WSAEINPROGRESS) {
    return;
  }
  ReportStatus(HR_Error, ToText(lastErrorCode_) + "," + lastErrorText_);
  if (RaiseExcept) throw ECorvaneError(lastErrorCode_, lastErrorText_);
}

void TBlockSocket::ReportStatus(THookSocketReason reason, const std::string& value) {
  if (OnStatus) OnStatus(this, reason, value);
}

void TBlockSocket::ReadAddressesBack() {
  socklen_t length = sizeof(localSockAddr_.Raw);
  localSockAddr_.Clear();
  if (::getsockname(handle_, localSockAddr_.Sa(), &length) != 0) localSockAddr_.Clear();
  length = sizeof(remoteSockAddr_.Raw);
  remoteSockAddr_.Clear();
  if (::getpeername(handle_, remoteSockAddr_.Sa(), &length) != 0) remoteSockAddr_.Clear();
}

void TBlockSocket::ApplyOption(const TCorvOption& option) {
  if (option.Kind != SOT_NonBlock || handle_ == kInvalidSocket) return;
  const int flags = ::fcntl(handle_, F_GETFL, 0);
  if (flags < 0) return;
  const int wanted = option.Flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(handle_, F_SETFL, wanted) == 0) nonBlocking_ = option.Flag;
}

void TBlockSocket::SetNonBlocking(bool on) {
  TCorvOption option;
  option.Kind = SOT_NonBlock;
  option.Flag = on;
  if (handle_ == kInvalidSocket) {
    queuedOptions_.push_back(option);  // applied oldest first once the OS socket exists
  } else {
    ApplyOption(option);
  }
}

void TBlockSocket::FillAddress(TSockAddrStore& store, const std::string& host,
                               const std::string& port, bool anyPort) {
  ResetError();
  ReportStatus(HR_ResolvingBegin, host + ":" + port);
  int family = FamilyToAF(Family);
  if (handle_ == kInvalidSocket && Family == SF_Any) {
    family = IsIPv4Text(host) ? AF_INET : (IsIPv6Text(host) ? AF_INET6 : AF_UNSPEC);
  }
  // Port 0 only means "any" to a bind; a connect to it cannot reach what the caller meant.
  store.Clear();
  int32_t code = WSAEINVAL;
  if (anyPort || ReadPortText(port, ProtocolNumber(), SocketKind()) != 0) {
    code = ResolveToAddress(store, host, port, family, ProtocolNumber(), SocketKind(), PreferIP4);
  }
  if (code != 0) SetLastError(code);
  ReportStatus(HR_ResolvingEnd, AddressText(store) + ":" + ToText(AddressPort(store)));
}

void TBlockSocket::CreateOsSocket(const TSockAddrStore& address) {
  StopFlag = false;
  receivedBytes_ = 0;
  sentBytes_ = 0;
  ResetError();
  if (handle_ != kInvalidSocket) return;
  ClearBuffer();
  usesIPv6_ = address.AddressFamily() == AF_INET6;
  const int fd =
      ::socket(address.AddressFamily(), SocketKind() | SOCK_CLOEXEC, ProtocolNumber());
  if (fd < 0) {
    CheckResult(-1);
    RaiseOnError();
    return;
  }
  handle_ = fd;
  appliedSendTimeout_ = kSendTimeoutUnset;
  RaiseOnError();
  ReportStatus(HR_SocketCreate, usesIPv6_ ? "IPv6" : "IPv4");
  std::vector<TCorvOption> queued;
  queued.swap(queuedOptions_);
  for (const TCorvOption& option : queued) ApplyOption(option);
  if (OnCreateSocket) OnCreateSocket(this);
}

void TBlockSocket::AdoptHandle(TSocket handle) {
  if (handle_ != kInvalidSocket && handle_ != handle) ::close(handle_);
  handle_ = handle;
  appliedSendTimeout_ = kSendTimeoutUnset;
  ResetError();
  receivedBytes_ = 0;
  sentBytes_ = 0;
  ClearBuffer();
  pendingCR_ = pendingLF_ = false;
  const int flags = handle_ == kInvalidSocket ? -1 : ::fcntl(handle_, F_GETFL, 0);
  nonBlocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
  ReadAddressesBack();
  usesIPv6_ = remoteSockAddr_.AddressFamily() == AF_INET6;
}

void TBlockSocket::BindTo(const std::string& ip, const std::string& port) {
  ResetError();
  if (handle_ == kInvalidSocket && Family == SF_Any && ip == "0.0.0.0" && port == "0") return;
  TSockAddrStore address;
  FillAddress(address, ip, port, true);
  if (lastErrorCode_ == 0) {
    if (handle_ == kInvalidSocket) CreateOsSocket(address);
    if (lastErrorCode_ == 0) {
      CheckResult(::bind(handle_, address.Sa(), AddressLength(address)));
      socklen_t length = sizeof(localSockAddr_.Raw);
      localSockAddr_.Clear();
      if (::getsockname(handle_, localSockAddr_.Sa(), &length) != 0) localSockAddr_.Clear();
      ClearBuffer();
    }
  }
  RaiseOnError();
  ReportStatus(HR_Bind, ip + ":" + port);
}

void TBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  TSockAddrStore address;
  FillAddress(address, host, port, false);
  if (lastErrorCode_ == 0) {
    if (handle_ == kInvalidSocket) CreateOsSocket(address);
    if (lastErrorCode_ == 0) {
      if (ConnectionTimeout <= 0) {
        CheckResult(::connect(handle_, address.Sa(), AddressLength(address)));
      } else {
        const bool wasNonBlocking = nonBlocking_;
        SetNonBlocking(true);
        CheckResult(::connect(handle_, address.Sa(), AddressLength(address)));
        if (lastErrorCode_ == WSAEWOULDBLOCK || lastErrorCode_ == WSAEINPROGRESS) {
          if (WaitWritable(ConnectionTimeout)) {
            // Writable also means "failed": the outcome is in SO_ERROR.
            int err = 0;
            socklen_t length = sizeof(err);
            if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
            if (err != 0) SetLastError(MapErrno(err));
          } else if (lastErrorCode_ == 0) {
            SetLastError(WSAETIMEDOUT);
          }
        }
        SetNonBlocking(wasNonBlocking);
      }
      if (lastErrorCode_ == 0) ReadAddressesBack();
    }
    ClearBuffer();
    pendingCR_ = pendingLF_ = false;
  }
  RaiseOnError();
  ReportStatus(HR_Connect, host + ":" + port);
}

void TBlockSocket::StartListening() {
  CheckResult(::listen(handle_, SOMAXCONN));
  socklen_t length = sizeof(localSockAddr_.Raw);
  localSockAddr_.Clear();
  if (::getsockname(handle_, localSockAddr_.Sa(), &length) != 0) localSockAddr_.Clear();
  RaiseOnError();
  ReportStatus(HR_Listen, "");
}

TSocket TBlockSocket::AcceptClient() {
  socklen_t length = sizeof(remoteSockAddr_.Raw);
  remoteSockAddr_.Clear();
  int fd;
  do {
    fd = ::accept4(handle_, remoteSockAddr_.Sa(), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  CheckResult(fd < 0 ? -1 : 0);
  RaiseOnError();
  ReportStatus(HR_Accept, "");
  return fd < 0 ? kInvalidSocket : fd;
}

void TBlockSocket::CloseConnection() { DropSocket(); }

void TBlockSocket::DropSocket() {
  if (handle_ != kInvalidSocket) ::close(handle_);
  handle_ = kInvalidSocket;
  nonBlocking_ = false;
  appliedSendTimeout_ = kSendTimeoutUnset;
  queuedOptions_.clear();
  ReportStatus(HR_SocketClose, "");
}

bool TBlockSocket::TestStop() {
  if (HeartbeatRate > 0 && OnHeartbeat) OnHeartbeat(this);
  if (!StopFlag.exchange(false)) return false;
  SetLastError(WSAECONNABORTED);
  RaiseOnError();
  return true;
}

void TBlockSocket::Throttle(int32_t length, int32_t limit, uint32_t& nextTick) {
  if (StopFlag || limit <= 0) return;
  const uint32_t now = TickNow();
  if (now < nextTick) {
    const uint32_t wait = nextTick - now;
    ReportStatus(HR_Wait, ToText(wait));
    SleepMs(wait % 250);
    for (uint32_t i = 0; i < wait / 250 && !StopFlag; ++i) SleepMs(250);
  }
  const double ms = static_cast<double>(length) / static_cast<double>(limit) * 1000.0;
  nextTick = TickNow() + static_cast<uint32_t>(ms);
}

bool TBlockSocket::PollReadable(int32_t timeout) {
  if (handle_ == kInvalidSocket) {
    SetLastError(WSAENOTSOCK);
    return false;
  }
  short revents = 0;
  const int rc = PollOne(handle_, POLLIN, timeout, revents);
  // A closed or failed peer counts as readable, so the following read can tell which.
  return CheckResult(rc < 0 ? -1 : 0) == 0 && rc > 0 && revents != 0;
}

bool TBlockSocket::WaitReadable(int32_t timeout) {
  waitStopped_ = false;
  int32_t passes = 0;
  int32_t first = timeout;
  if (HeartbeatRate > 0 && timeout != -1) {
    passes = timeout / HeartbeatRate;
    first = timeout % HeartbeatRate;
  }
  bool ready = PollReadable(first);
  for (int32_t i = 0; !ready && lastErrorCode_ == 0 && i <= passes; ++i) {
    if (HeartbeatRate > 0 && OnHeartbeat) OnHeartbeat(this);
    if (StopFlag.exchange(false)) {
      waitStopped_ = true;
      ready = false;
      break;
    }
    ready = PollReadable(HeartbeatRate > 0 ? HeartbeatRate : 0);
  }
  RaiseOnError();
  if (ready) ReportStatus(HR_CanRead, "");
  return ready;
}

bool TBlockSocket::WaitReadableOrBuffered(int32_t timeout) {
  if (Buffered() > 0) return true;
  return WaitReadable(timeout);
}

bool TBlockSocket::WaitWritable(int32_t timeout) {
  if (handle_ == kInvalidSocket) {
    SetLastError(WSAENOTSOCK);
    RaiseOnError();
    return false;
  }
  short revents = 0;
  const int rc = PollOne(handle_, POLLOUT, timeout, revents);
  const bool ready = CheckResult(rc < 0 ? -1 : 0) == 0 && rc > 0 && revents != 0;
  RaiseOnError();
  if (ready) ReportStatus(HR_CanWrite, "");
  return ready;
}

void TBlockSocket::ApplySendTimeout() {
  const int32_t wanted = std::max<int32_t>(NonblockSendTimeout, 0);
  if (handle_ == kInvalidSocket || wanted == appliedSendTimeout_) return;
  timeval tv{};
  tv.tv_sec = wanted / 1000;
  tv.tv_usec = (wanted % 1000) * 1000;
  if (::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) appliedSendTimeout_ = wanted;
}

int32_t TBlockSocket::SendBytes(const void* buffer, int32_t length) {
  if (TestStop()) return 0;
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  ApplySendTimeout();
  const char* bytes = static_cast<const char*>(buffer);
  int32_t sent = 0;
  while (sent < length) {
    const int32_t piece = std::min(length - sent, SendMaxChunk);
    if (piece <= 0) break;
    Throttle(piece, MaxSendBandwidth, nextSendTick_);
    auto sendOnce = [&]() {
      ssize_t r;
      do {
        r = ::send(handle_, bytes + sent, static_cast<std::size_t>(piece), MSG_NOSIGNAL);
      } while (r < 0 && errno == EINTR);
      CheckResult(r < 0 ? -1 : 0);
      return r;
    };
    ssize_t r = sendOnce();
    if (lastErrorCode_ == WSAEWOULDBLOCK) {
      if (!nonBlocking_) {
        // A blocking send only says "would block" once SO_SNDTIMEO has run out.
        SetLastError(WSAETIMEDOUT);
      } else if (WaitWritable(NonblockSendTimeout)) {
        r = sendOnce();
      } else if (lastErrorCode_ == 0) {
        SetLastError(WSAETIMEDOUT);
      }
    }
    if (lastErrorCode_ != 0) break;
    const auto count = static_cast<int32_t>(r);
    sent += count;
    sentBytes_ += count;
    ReportStatus(HR_WriteCount, ToText(count));
  }
  RaiseOnError();
  return sent;
}

void TBlockSocket::SendOneByte(uint8_t value) { SendBytes(&value, 1); }

void TBlockSocket::SendText(const std::string& text) {
  SendBytes(text.data(), static_cast<int32_t>(text.size()));
}

void TBlockSocket::SendInt32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  SendBytes(bytes, 4);
}

void TBlockSocket::SendSizedText(const std::string& text) {
  const auto v = static_cast<uint32_t>(text.size());
  std::string block;
  block.reserve(text.size() + 4);
  block.push_back(static_cast<char>(v));
  block.push_back(static_cast<char>(v >> 8));
  block.push_back(static_cast<char>(v >> 16));
  block.push_back(static_cast<char>(v >> 24));
  block += text;
  SendText(block);
}

void TBlockSocket::SendStreamCore(TStream& stream, bool withSize, bool bigEndian) {
  ResetError();
  const long chunk = std::max<int32_t>(SendMaxChunk, 1);
  if (!withSize) {
    for (;;) {
      const std::string block = ReadStreamText(stream, chunk);
      if (block.empty()) break;
      SendText(block);
      if (lastErrorCode_ != 0) break;
    }
    return;
  }
  // The count goes first, so the remaining bytes must be known before anything is sent.
  std::string data;
  for (;;) {
    const std::string block = ReadStreamText(stream, chunk);
    if (block.empty()) break;
    data += block;
  }
  const auto v = static_cast<uint32_t>(data.size());
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? (3 - i) * 8 : i * 8;
    prefix[static_cast<std::size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
  }
  const std::size_t step = static_cast<std::size_t>(chunk);
  SendText(prefix + data.substr(0, step));
  for (std::size_t at = step; at < data.size() && lastErrorCode_ == 0; at += step) {
    SendBytes(data.data() + at, static_cast<int32_t>(std::min(step, data.size() - at)));
  }
}

void TBlockSocket::SendStreamPlain(TStream& stream) { SendStreamCore(stream, false, false); }
void TBlockSocket::SendStreamSized(TStream& stream) { SendStreamCore(stream, true, false); }
void TBlockSocket::SendStreamSizedBE(TStream& stream) { SendStreamCore(stream, true, true); }

int32_t TBlockSocket::DeliverReceived(void* buffer, int32_t count) {
  if (count <= 0) return count;
  receivedBytes_ += count;
  ReportStatus(HR_ReadCount, ToText(count));
  if (OnMonitor) OnMonitor(this, false, buffer, count);
  if (OnReadFilter) {
    std::string value(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    OnReadFilter(this, value);
    if (value.size() > static_cast<std::size_t>(count)) value.resize(static_cast<std::size_t>(count));
    std::memcpy(buffer, value.data(), value.size());
    count = static_cast<int32_t>(value.size());
  }
  return count;
}

int32_t TBlockSocket::ReceiveBytes(void* buffer, int32_t length) {
  if (TestStop()) return 0;
  if (length <= 0) return 0;
  Throttle(length, MaxRecvBandwidth, nextReceiveTick_);
  ssize_t r;
  do {
    r = ::recv(handle_, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    ResetError();
    SetLastError(WSAECONNRESET);
  } else {
    CheckResult(r < 0 ? -1 : 0);
  }
  RaiseOnError();
  return DeliverReceived(buffer, static_cast<int32_t>(r));
}

int32_t TBlockSocket::PendingBytes() {
  if (handle_ == kInvalidSocket) return 0;
  int count = 0;
  if (::ioctl(handle_, FIONREAD, &count) != 0 || count < 0) return 0;
  return std::min<int32_t>(count, kMaxPending);
}

void TBlockSocket::ApplyLineEndCarry(std::size_t from) {
  if (!ConvertLineEnd || from >= rbuf_.size()) return;
  const char first = rbuf_[from];
  if ((pendingCR_ && first == '\n') || (pendingLF_ && first == '\r')) {
    if (from == rpos_) {
      ++rpos_;
    } else {
      rbuf_.erase(from, 1);
    }
  }
  pendingCR_ = pendingLF_ = false;
}

void TBlockSocket::SetReadDeadline(int32_t milliseconds) {
  hasReadDeadline_ = milliseconds >= 0;
  readDeadlinePassed_ = false;
  readDeadlineStart_ = TickNow();
  readDeadlineMs_ = static_cast<uint32_t>(std::max<int32_t>(milliseconds, 0));
}

void TBlockSocket::SignalError(int32_t code) {
  SetLastError(code);
  RaiseOnError();
}

std::size_t TBlockSocket::FetchChunk(int32_t timeout) {
  bool untilDeadline = false;
  if (hasReadDeadline_) {
    const uint32_t spent = ElapsedTicks(readDeadlineStart_, TickNow());
    if (spent >= readDeadlineMs_) {
      readDeadlinePassed_ = true;
      SetLastError(WSAETIMEDOUT);
      return 0;
    }
    const auto left = static_cast<int32_t>(readDeadlineMs_ - spent);
    if (timeout < 0 || timeout >= left) {
      timeout = left;
      untilDeadline = true;
    }
  }
  SleepMs(0);  // let other work run between packets of a long transfer
  auto receive = [this, timeout](int32_t n) -> std::size_t {
    CompactBuffer();
    const std::size_t old = rbuf_.size();
    rbuf_.resize(old + static_cast<std::size_t>(n));
    struct Limit {
      int32_t& slot;
      ~Limit() { slot = -1; }
    } limit{chunkTimeout_};
    chunkTimeout_ = timeout;
    const int32_t got = ReceiveBytes(&rbuf_[old], n);
    rbuf_.resize(old + static_cast<std::size_t>(std::max<int32_t>(got, 0)));
    ApplyLineEndCarry(old);
    return rbuf_.size() - old;
  };
  int32_t n = PendingBytes();
  if (n > 0) return receive(n);
  if (WaitReadable(timeout)) {
    n = PendingBytes();
    if (n > 0) return receive(n);
    // Readable without data: the peer has closed.
    SetLastError(WSAECONNRESET);
    return 0;
  }
  SetLastError(waitStopped_ ? WSAECONNABORTED : WSAETIMEDOUT);
  if (untilDeadline && !waitStopped_) readDeadlinePassed_ = true;
  return 0;
}

void TBlockSocket::TakeChunk(int32_t timeout) {
  if (Buffered() > 0) {
    ApplyLineEndCarry(rpos_);
  } else {
    FetchChunk(timeout);
  }
}

std::string TBlockSocket::ReceiveChunk(int32_t timeout) {
  ResetError();
  TakeChunk(timeout);
  std::string result = rbuf_.substr(rpos_);
  ClearBuffer();
  RaiseOnError();
  return result;
}

std::string TBlockSocket::ReceiveUntil(int32_t timeout, const std::string& terminator) {
  ResetError();
  std::string result;
  if (terminator.empty()) return result;
  const bool lineMode = ConvertLineEnd && terminator.size() == 2 && terminator[0] == '\r' &&
                        terminator[1] == '\n';
  std::size_t scanned = 0;  // bytes after rpos_ already known to hold no terminator
  std::size_t found = std::string::npos;
  std::size_t termLength = terminator.size();
  int32_t remaining = timeout;
  bool firstPass = true;
  const bool wholeTimeout = !InterPacketTimeout && timeout >= 0;
  for (;;) {
    const uint32_t t0 = wholeTimeout ? TickNow() : 0;
    if (firstPass) {
      TakeChunk(remaining);
      firstPass = false;
    } else {
      FetchChunk(remaining);
    }
    if (lastErrorCode_ != 0) break;
    const std::string_view gathered(rbuf_.data() + rpos_, Buffered());
    if (lineMode) {
      // The first CR or LF ends the line; CR LF and LF CR count as one two-byte break.
      const std::size_t at =
          scanned + FirstBreakByte(gathered.data() + scanned, gathered.size() - scanned);
      if (at < gathered.size()) {
        found = at;
        const char first = gathered[at];
        const bool pair = at + 1 < gathered.size() &&
                          gathered[at + 1] == (first == '\r' ? '\n' : '\r');
        termLength = pair ? 2 : 1;
        pendingCR_ = !pair && first == '\r';
        pendingLF_ = !pair && first == '\n';
      }
    } else {
      // A terminator may straddle the previous end of the data.
      const std::size_t from = scanned >= terminator.size() - 1 ? scanned - (terminator.size() - 1) : 0;
      const std::size_t at = gathered.find(terminator, from);
      if (at != std::string_view::npos) found = at;
    }
    scanned = gathered.size();
    // The limit is on one line: the bytes before the terminator, or all that came while none
    // did. Lines already waiting behind it in the same packets do not count.
    const std::size_t lineLength = found != std::string::npos ? found : gathered.size();
    if (MaxLineLength != 0 && lineLength > static_cast<std::size_t>(MaxLineLength)) {
      SetLastError(WSAENOBUFS);
      break;
    }
    if (found != std::string::npos) break;
    if (wholeTimeout) {
      remaining -= static_cast<int32_t>(ElapsedTicks(t0, TickNow()));
      if (remaining <= 0) {
        SetLastError(WSAETIMEDOUT);
        break;
      }
    }
  }
  if (found != std::string::npos) {
    result.assign(rbuf_, rpos_, found);
    rpos_ += found + termLength;
    if (rpos_ >= rbuf_.size()) ClearBuffer();
  }
  RaiseOnError();
  return result;
}

std::string TBlockSocket::ReceiveLine(int32_t timeout) {
  // A whole CR LF line within the limit already buffered, with no carried line end to drop:
  // the general path would cut exactly this line and leave no error, so take it without that
  // path's set-up. Anything else (a lone CR or LF first, a partial line) goes the general way.
  const std::size_t available = Buffered();
  if (available != 0 && !pendingCR_ && !pendingLF_) {
    const char* begin = rbuf_.data() + rpos_;
    const std::size_t at = FirstBreakByte(begin, available);
    if (at + 1 < available && begin[at] == '\r' && begin[at + 1] == '\n' &&
        (MaxLineLength == 0 || at <= static_cast<std::size_t>(MaxLineLength))) {
      lastErrorCode_ = 0;
      lastErrorText_.clear();
      // rbuf_ itself is left alone, so `begin` stays valid; a fully consumed buffer is
      // dropped by the next fetch.
      rpos_ += at + 2;
      return std::string(begin, at);
    }
  }
  std::string line = ReceiveUntil(timeout, "\r\n");
  if (lastErrorCode_ != 0) line.clear();
  return line;
}

std::size_t TBlockSocket::ReceiveExactCore(std::size_t length, int32_t timeout,
                                           const std::function<void(const char*, std::size_t)>& sink) {
  std::size_t stored = 0;
  int32_t remaining = timeout;
  while (stored < length) {
    const uint32_t t0 = TickNow();
    TakeChunk(remaining);
    const std::size_t take = std::min(Buffered(), length - stored);
    sink(rbuf_.data() + rpos_, take);
    rpos_ += take;
    stored += take;
    if (rpos_ >= rbuf_.size()) ClearBuffer();
    if (lastErrorCode_ != 0 || stored >= length) break;
    if (!InterPacketTimeout && timeout >= 0) {
      remaining -= static_cast<int32_t>(ElapsedTicks(t0, TickNow()));
      if (remaining <= 0) {
        SetLastError(WSAETIMEDOUT);
        break;
      }
    }
  }
  return stored;
}

int32_t TBlockSocket::ReceiveExact(void* buffer, int32_t length, int32_t timeout) {
  ResetError();
  if (length <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  const std::size_t stored = ReceiveExactCore(
      static_cast<std::size_t>(length), timeout,
      [&out](const char* bytes, std::size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
      });
  RaiseOnError();
  return static_cast<int32_t>(stored);
}

std::string TBlockSocket::ReceiveExactText(int32_t length, int32_t timeout) {
  ResetError();
  std::string text;
  if (length <= 0) return text;
  // Grown as bytes arrive, so a bogus length from the peer allocates nothing up front.
  ReceiveExactCore(static_cast<std::size_t>(length), timeout,
                   [&text](const char* bytes, std::size_t n) { text.append(bytes, n); });
  RaiseOnError();
  if (lastErrorCode_ != 0) text.clear();
  return text;
}

uint8_t TBlockSocket::ReceiveOneByte(int32_t timeout) {
  ResetError();
  uint8_t value = 0;
  if (Buffered() == 0) TakeChunk(timeout);
  if (lastErrorCode_ == 0 && Buffered() > 0) {
    value = static_cast<uint8_t>(rbuf_[rpos_++]);
    if (rpos_ >= rbuf_.size()) ClearBuffer();
  }
  RaiseOnError();
  return value;
}

int32_t TBlockSocket::ReceiveInt32Order(int32_t timeout, bool bigEndian) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  const int32_t got = ReceiveExact(bytes, 4, timeout);
  if (lastErrorCode_ != 0 || got != 4) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = bigEndian ? (3 - i) * 8 : i * 8;
    v |= static_cast<uint32_t>(bytes[i]) << shift;
  }
  return static_cast<int32_t>(v);
}

int32_t TBlockSocket::ReceiveInt32(int32_t timeout) { return ReceiveInt32Order(timeout, false); }

std::string TBlockSocket::ReceiveSizedText(int32_t timeout) {
  const int32_t length = ReceiveInt32(timeout);
  if (lastErrorCode_ != 0) return {};
  return ReceiveExactText(length, timeout);
}

void TBlockSocket::ReceiveStreamPlain(TStream& stream, int32_t timeout) {
  for (;;) {
    const std::string chunk = ReceiveChunk(timeout);
    if (lastErrorCode_ != 0) break;
    WriteStreamText(stream, chunk);
  }
}

void TBlockSocket::ReceiveStreamCore(TStream& stream, int32_t timeout, bool bigEndian) {
  int32_t left = ReceiveInt32Order(timeout, bigEndian);
  if (lastErrorCode_ != 0) return;
  const int32_t block = std::max<int32_t>(SendMaxChunk, 1);
  while (left > 0) {
    const std::string piece = ReceiveExactText(std::min(left, block), timeout);
    if (lastErrorCode_ != 0) break;
    WriteStreamText(stream, piece);
    left -= static_cast<int32_t>(piece.size());
  }
}

void TBlockSocket::ReceiveStreamSized(TStream& stream, int32_t timeout) {
  ReceiveStreamCore(stream, timeout, false);
}

void TBlockSocket::ReceiveStreamSizedBE(TStream& stream, int32_t timeout) {
  ReceiveStreamCore(stream, timeout, true);
}

int32_t TBlockSocket::PeekBytes(void* buffer, int32_t length) {
  if (length <= 0) return 0;
  ssize_t r;
  do {
    r = ::recv(handle_, buffer, static_cast<std::size_t>(length), MSG_PEEK | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  CheckResult(r < 0 ? -1 : 0);
  RaiseOnError();
  return static_cast<int32_t>(r);
}

uint8_t TBlockSocket::PeekOneByte(int32_t timeout) {
  ResetError();
  uint8_t value = 0;
  if (WaitReadable(timeout)) {
    PeekBytes(&value, 1);
  } else {
    SetLastError(WSAETIMEDOUT);
    RaiseOnError();
  }
  return value;
}

std::string TBlockSocket::LocalAddressText() { return AddressText(localSockAddr_); }
std::string TBlockSocket::RemoteAddressText() { return AddressText(remoteSockAddr_); }
int32_t TBlockSocket::LocalPortNumber() { return AddressPort(localSockAddr_); }
int32_t TBlockSocket::RemotePortNumber() { return AddressPort(remoteSockAddr_); }

int32_t TBlockSocket::SendDatagram(const void* buffer, int32_t length) {
  if (TestStop()) return 0;
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  Throttle(length, MaxSendBandwidth, nextSendTick_);
  ssize_t r;
  do {
    r = ::sendto(handle_, buffer, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL,
                 remoteSockAddr_.Sa(), AddressLength(remoteSockAddr_));
  } while (r < 0 && errno == EINTR);
  CheckResult(r < 0 ? -1 : 0);
  if (r > 0) {
    sentBytes_ += static_cast<int32_t>(r);
    ReportStatus(HR_WriteCount, ToText(r));
  }
  RaiseOnError();
  return static_cast<int32_t>(r);
}

int32_t TBlockSocket::ReceiveDatagram(void* buffer, int32_t length) {
  if (TestStop()) return 0;
  Throttle(length, MaxRecvBandwidth, nextReceiveTick_);
  socklen_t addressLength = sizeof(remoteSockAddr_.Raw);
  ssize_t r;
  do {
    r = ::recvfrom(handle_, buffer, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL,
                   remoteSockAddr_.Sa(), &addressLength);
  } while (r < 0 && errno == EINTR);
  CheckResult(r < 0 ? -1 : 0);
  RaiseOnError();
  return DeliverReceived(buffer, static_cast<int32_t>(r));
}

int32_t TBlockSocket::SocketKind() { return 0; }
int32_t TBlockSocket::ProtocolNumber() { return 0; }

std::string TBlockSocket::LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, 254) != 0) return "127.0.0.1";
  name[254] = '\0';
  const std::string text(name);
  return text.empty() ? "127.0.0.1" : text;
}

void TBlockSocket::ResolveAll(const std::string& name, TStringList& list) {
  list.Clear();
  ResolveNameList(name, FamilyToAF(Family), ProtocolNumber(), SocketKind(), list);
  if (list.Empty()) list.Add("0.0.0.0");
}

std::string TBlockSocket::ResolveFirst(const std::string& name) {
  TStringList list;
  ResolveAll(name, list);
  return list[0];
}

int32_t TBlockSocket::ResolveService(const std::string& port) {
  return ResolvePortNumber(port, FamilyToAF(Family), ProtocolNumber(), SocketKind());
}

std::string TBlockSocket::ReverseLookup(const std::string& address) {
  std::string text = address;
  if (!IsIPv4Text(text) && !IsIPv6Text(text)) text = ResolveFirst(text);
  return ResolveAddressName(text, FamilyToAF(Family), ProtocolNumber(), SocketKind());
}

void TBlockSocket::FlushInput() {
  SleepMs(1);
  try {
    for (int i = 0; i < kFlushChunkLimit && (Buffered() > 0 || PendingBytes() > 0); ++i) {
      ReceiveChunk(0);
      if (lastErrorCode_ != 0) break;
    }
  } catch (...) {
    // Closing must go on whatever a hook or RaiseExcept threw while draining.
  }
  ResetError();
}

// ---------------------------------------------------------------------------------------------
// TTCPBlockSocket

TTCPBlockSocket::TTCPBlockSocket() : TTCPBlockSocket(DefaultTlsClass) {}

TTCPBlockSocket::TTCPBlockSocket(TSSLClass tlsClass) {
  if (tlsClass == nullptr) tlsClass = &MakeTlsLayer<TSSLNone>;
  tlsLayer_ = tlsClass(this);
  if (!tlsLayer_) tlsLayer_ = std::make_unique<TSSLNone>(this);
}

TTCPBlockSocket::~TTCPBlockSocket() {
  try {
    CloseConnection();
  } catch (...) {
    // A destructor must not throw; RaiseExcept or a hook may have.
  }
  queuedOptions_.clear();
  tlsLayer_.reset();
  WipeSecret(SocksPassword);
  WipeSecret(HTTPTunnelPass);
}

void TTCPBlockSocket::CloseConnection() {
  if (tlsLayer_ && tlsLayer_->TlsActive()) tlsLayer_->ShutdownTls();
  if (handle_ != kInvalidSocket && lastErrorCode_ == 0) {
    ::shutdown(handle_, SHUT_WR);
    FlushInput();
  }
  TBlockSocket::CloseConnection();
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  connectHost_ = host;
  // No proxy state of an earlier connection may colour the getters of this one.
  socksActive_ = tunnelActive_ = false;
  if (!SocksIP.empty()) {
    ConnectViaSocks(host, port);
  } else if (!HTTPTunnelIP.empty()) {
    ConnectViaTunnel(host, port);
  } else {
    TBlockSocket::ConnectTo(host, port);
  }
  if (lastErrorCode_ == 0 && OnAfterConnect) OnAfterConnect(this);
}

void TTCPBlockSocket::StartListening() {
  if (!SocksIP.empty()) {
    ListenViaSocks();
  } else {
    TBlockSocket::StartListening();
  }
}

TSocket TTCPBlockSocket::AcceptClient() {
  if (socksActive_) return AcceptViaSocks();
  return TBlockSocket::AcceptClient();
}

int32_t TTCPBlockSocket::SendBytes(const void* buffer, int32_t length) {
  if (!tlsLayer_->TlsActive()) return TBlockSocket::SendBytes(buffer, length);
  if (TestStop()) return 0;
  ResetError();
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  ApplySendTimeout();
  const char* bytes = static_cast<const char*>(buffer);
  int32_t sent = 0;
  while (sent < length) {
    const int32_t piece = std::min(length - sent, SendMaxChunk);
    if (piece <= 0) break;
    Throttle(piece, MaxSendBandwidth, nextSendTick_);
    const int r = tlsLayer_->WriteTls(bytes + sent, piece);
    if (tlsLayer_->LastErrorCode() != 0) {
      // The layer answers 10060 when the send time-out ran out under it.
      SetLastError(tlsLayer_->LastErrorCode() == WSAETIMEDOUT ? WSAETIMEDOUT : WSASYSNOTREADY);
      break;
    }
    if (r <= 0) {
      // The session took nothing (the peer closed it): the rest cannot go out.
      SetLastError(WSAECONNRESET);
      break;
    }
    sent += r;
    sentBytes_ += r;
    ReportStatus(HR_WriteCount, std::to_string(r));
  }
  RaiseOnError();
  return sent;
}

int32_t TTCPBlockSocket::ReceiveBytes(void* buffer, int32_t length) {
  if (!tlsLayer_->TlsActive()) return TBlockSocket::ReceiveBytes(buffer, length);
  if (TestStop()) return 0;
  ResetError();
  if (length <= 0) return 0;
  Throttle(length, MaxRecvBandwidth, nextReceiveTick_);
  // A record may come in pieces; the layer waits for the rest no longer than this receive may
  // wait, nor past the read deadline.
  int32_t limit = chunkTimeout_;
  bool untilDeadline = false;
  if (hasReadDeadline_) {
    const uint32_t spent = ElapsedTicks(readDeadlineStart_, TickNow());
    const auto left = spent >= readDeadlineMs_ ? 0 : static_cast<int32_t>(readDeadlineMs_ - spent);
    if (limit < 0 || limit >= left) {
      limit = left;
      untilDeadline = true;
    }
  }
  tlsLayer_->SetReadTimeout(limit);
  waitStopped_ = false;
  const int r = tlsLayer_->ReadTls(buffer, length);
  if (tlsLayer_->LastErrorCode() == WSAETIMEDOUT) {
    SetLastError(waitStopped_ ? WSAECONNABORTED : WSAETIMEDOUT);
    if (untilDeadline && !waitStopped_) readDeadlinePassed_ = true;
  } else if (tlsLayer_->LastErrorCode() != 0) {
    SetLastError(WSASYSNOTREADY);
  } else if (r == 0) {
    SetLastError(WSAECONNRESET);  // the peer closed the session
  }
  RaiseOnError();
  return DeliverReceived(buffer, r);
}

int32_t TTCPBlockSocket::PendingBytes() {
  if (tlsLayer_->TlsActive() && handle_ != kInvalidSocket) {
    const int decrypted = tlsLayer_->PendingTls();
    if (decrypted > 0) return std::min<int32_t>(decrypted, kMaxPending);
  }
  return TBlockSocket::PendingBytes();
}

namespace {
int32_t PortTextNumber(const std::string& text) {
  int32_t value = 0;
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 6553500) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}
}  // namespace

std::string TTCPBlockSocket::LocalAddressText() {
  if (socksActive_) return socksBoundIP_;
  return TBlockSocket::LocalAddressText();
}

std::string TTCPBlockSocket::RemoteAddressText() {
  if (socksActive_) return socksPeerIP_;
  if (tunnelActive_) return tunnelPeerIP_;
  return TBlockSocket::RemoteAddressText();
}

int32_t TTCPBlockSocket::LocalPortNumber() {
  if (socksActive_) return PortTextNumber(socksBoundPort_);
  return TBlockSocket::LocalPortNumber();
}

int32_t TTCPBlockSocket::RemotePortNumber() {
  if (socksActive_) return ResolveService(socksPeerPort_);
  if (tunnelActive_) return PortTextNumber(tunnelPeerPort_);
  return TBlockSocket::RemotePortNumber();
}

int32_t TTCPBlockSocket::SocketKind() { return SOCK_STREAM; }
int32_t TTCPBlockSocket::ProtocolNumber() { return IPPROTO_TCP; }

std::string TTCPBlockSocket::DescribeError() {
  // A TLS read/write failure carries a code but may have no text of its own.
  if (lastErrorCode_ == WSASYSNOTREADY && tlsLayer_ && tlsLayer_->LastErrorCode() != 0 &&
      !tlsLayer_->LastErrorText().empty()) {
    return tlsLayer_->LastErrorText();
  }
  return TBlockSocket::DescribeError();
}

void TTCPBlockSocket::StartTlsClient() {
  ResetError();
  if (!tlsLayer_->ConnectTls()) SetLastError(WSASYSNOTREADY);
  RaiseOnError();
}

}  // namespace qvx
