// The base socket's OS handle and its life: creation, options, addresses, binding,
// connecting, listening, closing, the single OS calls beside the receive buffer (peeks,
// datagrams), and the error and status reports of every operation.

#include "net/blocksocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvx {

TBlockSocket::TBlockSocket() = default;

// Closes the handle directly instead of through DropSocket, so destruction makes no HR_SocketClose
// report and calls no hook.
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

void TBlockSocket::SetAddressFamily(TSocketFamily family) {
  Family = family;
}

// Leaves runLimitReached_ alone: that flag describes the whole run and is cleared only by
// SetRunLimit.
void TBlockSocket::ResetError() {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
}

void TBlockSocket::SetLastError(int32_t code) {
  lastErrorCode_ = code;
  // A wait or transfer that ran out once the run's limit had passed ran out because of it.
  if (code == WSAETIMEDOUT && RunLimitPassed()) runLimitReached_ = true;
  // Must come after the flag above is set, because DescribeError reads it to choose the longer
  // time-out text.
  lastErrorText_ = DescribeError();
}

int32_t TBlockSocket::CheckResult(int osResult) {
  // errno is saved before anything else runs, since a later library call could overwrite it. Only
  // -1 counts as failure, which is why callers holding a byte count pass r < 0 ? -1 : 0.
  const int err = errno;
  ResetError();
  if (osResult == -1) SetLastError(MapErrno(err));
  return lastErrorCode_;
}

std::string TBlockSocket::DescribeError() {
  if (lastErrorCode_ == WSAETIMEDOUT && runLimitReached_)
    return SocketErrorText(lastErrorCode_) + " (the time limit of the whole run ran out)";
  return SocketErrorText(lastErrorCode_);
}

void TBlockSocket::SetRunLimit(const TDeadline& limit) {
  runLimit_ = limit;
  runLimitReached_ = false;
}

int32_t TBlockSocket::WithinRunLimit(int32_t timeout) const {
  if (!runLimit_.Limited()) return timeout;
  const int32_t left = runLimit_.Left();
  // A negative timeout means no limit, yet would compare as the smallest, so it is tested first.
  // With 300 ms left, -1 gives 300, 500 gives 300 and 200 stays 200.
  return timeout < 0 || left < timeout ? left : timeout;
}

bool TBlockSocket::RefuseAfterRunLimit() {
  if (!RunLimitPassed()) return false;
  // With RaiseExcept on, RaiseOnError throws, so the caller sees the exception and never the true.
  SetLastError(WSAETIMEDOUT);
  RaiseOnError();
  return true;
}

void TBlockSocket::RaiseOnError() {
  if (lastErrorCode_ == 0) {
    lastErrorText_.clear();  // every describer gives "" for success; skip the lookup per line
    return;
  }
  lastErrorText_ = DescribeError();
  // The two "not finished yet" codes stay readable in LastErrorCode but are neither reported nor
  // thrown.
  if (lastErrorCode_ == 0 || lastErrorCode_ == WSAEWOULDBLOCK || lastErrorCode_ == WSAEINPROGRESS) {
    return;
  }
  // The report precedes the throw, so OnStatus learns of the error even when the exception unwinds
  // the operation.
  ReportStatus(HR_Error, std::to_string(lastErrorCode_) + "," + lastErrorText_);
  if (RaiseExcept) throw ECorvaneError(lastErrorCode_, lastErrorText_);
}

void TBlockSocket::ReportStatus(THookSocketReason reason, const std::string& value) {
  if (OnStatus) OnStatus(this, reason, value);
}

void TBlockSocket::ReadAddressesBack() {
  socklen_t length = sizeof(localSockAddr_.Raw);
  localSockAddr_.Clear();
  if (::getsockname(handle_, localSockAddr_.Sa(), &length) != 0) localSockAddr_.Clear();
  // getsockname replaced length with the size of the address it stored. The full room must be
  // given again, or a longer peer address would be cut short.
  length = sizeof(remoteSockAddr_.Raw);
  remoteSockAddr_.Clear();
  if (::getpeername(handle_, remoteSockAddr_.Sa(), &length) != 0) remoteSockAddr_.Clear();
}

void TBlockSocket::ApplyOption(const TCorvOption& option) {
  if (option.Kind != SOT_NonBlock || handle_ == kInvalidSocket) return;
  const int flags = ::fcntl(handle_, F_GETFL, 0);
  if (flags < 0) return;
  // Changes just the one bit, so the handle's other status flags survive. nonBlocking_ follows
  // only when the OS accepted the change, and a refusal sets no error code.
  const int wanted = option.Flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(handle_, F_SETFL, wanted) == 0) nonBlocking_ = option.Flag;
}

void TBlockSocket::SetNonBlocking(bool on) {
  TCorvOption option;
  option.Kind = SOT_NonBlock;
  option.Flag = on;
  if (handle_ == kInvalidSocket) {
    // Until then NonBlocking() still returns the old mode, because nonBlocking_ changes in
    // ApplyOption alone.
    queuedOptions_.push_back(option);  // applied oldest first once the OS socket exists
  } else {
    ApplyOption(option);
  }
}

// Only records a failure and never raises it: BindTo and ConnectTo test lastErrorCode_ and call
// RaiseOnError at their end. HR_ResolvingEnd is reported after a failure too.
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
  // Stays in force when the port test below fails. For a connect to port "0" the resolver is
  // therefore skipped and the result is 10022, while a bind with "0" goes on.
  int32_t code = WSAEINVAL;
  if (anyPort || ReadPortText(port, ProtocolNumber(), SocketKind()) != 0) {
    code = ResolveToAddress(store, host, port, family, ProtocolNumber(), SocketKind(), PreferIP4);
  }
  if (code != 0) SetLastError(code);
  ReportStatus(HR_ResolvingEnd, AddressText(store) + ":" + std::to_string(AddressPort(store)));
}

void TBlockSocket::CreateOsSocket(const TSockAddrStore& address) {
  StopFlag = false;
  receivedBytes_ = 0;
  sentBytes_ = 0;
  ResetError();
  if (handle_ != kInvalidSocket) return;
  buffer_.Clear();
  usesIPv6_ = address.AddressFamily() == AF_INET6;
  // SOCK_CLOEXEC keeps the handle from leaking into a program started by exec. Type and protocol
  // come from the virtual methods, so a derived class decides the transport.
  const int fd = ::socket(address.AddressFamily(), SocketKind() | SOCK_CLOEXEC, ProtocolNumber());
  if (fd < 0) {
    CheckResult(-1);
    RaiseOnError();
    return;
  }
  handle_ = fd;
  // The new handle has had no time-out set on it, so values remembered from an earlier handle must
  // not count as applied.
  appliedSendTimeout_ = kSendTimeoutUnset;
  appliedReceiveTimeout_ = kSendTimeoutUnset;
  RaiseOnError();
  ReportStatus(HR_SocketCreate, usesIPv6_ ? "IPv6" : "IPv4");
  std::vector<TCorvOption> queued;
  // Empties the queue before applying it, so each request is used for one socket only. Since the
  // order is kept, on followed by off ends as off. OnCreateSocket runs last and sees the options
  // in place.
  queued.swap(queuedOptions_);
  for (const TCorvOption& option : queued) ApplyOption(option);
  if (OnCreateSocket) OnCreateSocket(this);
}

// Ownership of the handle passes to this object. Passing the handle it already holds does not
// close it, but still resets the counters, the error and the buffer.
void TBlockSocket::AdoptHandle(TSocket handle) {
  if (handle_ != kInvalidSocket && handle_ != handle) ::close(handle_);
  handle_ = handle;
  appliedSendTimeout_ = kSendTimeoutUnset;
  appliedReceiveTimeout_ = kSendTimeoutUnset;
  ResetError();
  receivedBytes_ = 0;
  sentBytes_ = 0;
  buffer_.Reset();
  const int flags = handle_ == kInvalidSocket ? -1 : ::fcntl(handle_, F_GETFL, 0);
  // The handle may have been switched to non-blocking before it came here, so the mode is read
  // from the OS. An invalid handle counts as blocking.
  nonBlocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
  ReadAddressesBack();
  usesIPv6_ = remoteSockAddr_.AddressFamily() == AF_INET6;
}

void TBlockSocket::BindTo(const std::string& ip, const std::string& port) {
  ResetError();
  // Asks for nothing specific, so no socket is made; a later ConnectTo stays free to choose IPv4
  // or IPv6 from its host.
  if (handle_ == kInvalidSocket && Family == SF_Any && ip == "0.0.0.0" && port == "0") return;
  TSockAddrStore address;
  FillAddress(address, ip, port, true);
  if (lastErrorCode_ == 0) {
    if (handle_ == kInvalidSocket) CreateOsSocket(address);
    if (lastErrorCode_ == 0) {
      CheckResult(::bind(handle_, address.Sa(), AddressLength(address)));
      socklen_t length = sizeof(localSockAddr_.Raw);
      localSockAddr_.Clear();
      // Port "0" lets the OS pick one, and only this call reveals the port really bound.
      if (::getsockname(handle_, localSockAddr_.Sa(), &length) != 0) localSockAddr_.Clear();
      buffer_.Clear();
    }
  }
  RaiseOnError();
  ReportStatus(HR_Bind, ip + ":" + port);
}

void TBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  ResetError();
  // Checked before resolving, so a run that is out of time does not start a name lookup either.
  if (RefuseAfterRunLimit()) {
    ReportStatus(HR_Connect, host + ":" + port);
    return;
  }
  TSockAddrStore address;
  FillAddress(address, host, port, false);
  if (lastErrorCode_ == 0) {
    if (handle_ == kInvalidSocket) CreateOsSocket(address);
    if (lastErrorCode_ == 0) {
      // The run's limit bounds a connect that has no limit of its own, too.
      const int32_t limit = WithinRunLimit(ConnectionTimeout > 0 ? ConnectionTimeout : -1);
      if (limit < 0) {
        CheckResult(::connect(handle_, address.Sa(), AddressLength(address)));
      } else {
        const bool wasNonBlocking = nonBlocking_;
        // In this mode connect returns at once with "in progress", which lets WaitWritable bound
        // the time. The caller's mode is put back below whatever the outcome.
        SetNonBlocking(true);
        CheckResult(::connect(handle_, address.Sa(), AddressLength(address)));
        if (lastErrorCode_ == WSAEWOULDBLOCK || lastErrorCode_ == WSAEINPROGRESS) {
          if (WaitWritable(limit)) {
            // Writable also means "failed": the outcome is in SO_ERROR.
            int err = 0;
            socklen_t length = sizeof(err);
            if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
            if (err != 0) SetLastError(MapErrno(err));
          } else if (lastErrorCode_ == 0) {
            // The wait gave up without a code of its own, so the time ran out.
            SetLastError(WSAETIMEDOUT);
          }
        }
        SetNonBlocking(wasNonBlocking);
      }
      if (lastErrorCode_ == 0) ReadAddressesBack();
    }
    // Bytes left from an earlier connection must not be read as the new peer's, even if this
    // connect failed.
    buffer_.Reset();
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
    // A signal can interrupt the wait without any connection having failed, so EINTR just repeats
    // it. The caller owns the returned handle; this object goes on listening with its own.
    fd = ::accept4(handle_, remoteSockAddr_.Sa(), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  CheckResult(fd < 0 ? -1 : 0);
  RaiseOnError();
  ReportStatus(HR_Accept, "");
  return fd < 0 ? kInvalidSocket : fd;
}

void TBlockSocket::CloseConnection() {
  DropSocket();
}

// Leaves the receive buffer, counters, addresses and last error as they are, so they can still be
// read after the close. Calling it without a handle closes nothing but still reports.
void TBlockSocket::DropSocket() {
  if (handle_ != kInvalidSocket) ::close(handle_);
  handle_ = kInvalidSocket;
  nonBlocking_ = false;
  appliedSendTimeout_ = kSendTimeoutUnset;
  appliedReceiveTimeout_ = kSendTimeoutUnset;
  queuedOptions_.clear();
  ReportStatus(HR_SocketClose, "");
}

std::string TBlockSocket::LocalAddressText() {
  return AddressText(localSockAddr_);
}

std::string TBlockSocket::RemoteAddressText() {
  return AddressText(remoteSockAddr_);
}

int32_t TBlockSocket::LocalPortNumber() {
  return AddressPort(localSockAddr_);
}

int32_t TBlockSocket::RemotePortNumber() {
  return AddressPort(remoteSockAddr_);
}

// One OS call each, outside the receive buffer.

int32_t TBlockSocket::PeekBytes(void* buffer, int32_t length) {
  // Returns before the last error is touched, so an earlier code remains. Further down, a result
  // of 0 means the peer has closed, and that sets no error code here.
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
  // A 0 may be a real byte or the lack of one; LastErrorCode tells a failed wait from a peeked
  // zero.
  return value;
}

int32_t TBlockSocket::SendDatagram(const void* buffer, int32_t length) {
  if (TestStop()) return 0;
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  Throttle(length, MaxSendBandwidth, nextSendTick_);
  ssize_t r;
  do {
    // The max keeps a negative length from turning into a huge size_t; it is sent as an empty
    // datagram. The destination is whatever remoteSockAddr_ holds, so after ReceiveDatagram this
    // answers the last sender.
    r = ::sendto(handle_, buffer, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL,
                 remoteSockAddr_.Sa(), AddressLength(remoteSockAddr_));
  } while (r < 0 && errno == EINTR);
  CheckResult(r < 0 ? -1 : 0);
  if (r > 0) {
    sentBytes_ += static_cast<int32_t>(r);
    ReportStatus(HR_WriteCount, std::to_string(r));
  }
  RaiseOnError();
  return static_cast<int32_t>(r);
}

int32_t TBlockSocket::ReceiveDatagram(void* buffer, int32_t length) {
  if (TestStop()) return 0;
  // The size of the datagram is not known yet, so the bandwidth limit is charged with the room
  // asked for: a 1500-byte buffer costs 1500 even if 20 bytes arrive.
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

// Used alike for the port lookup, the resolver and ::socket, so an override changes all three
// together.
int32_t TBlockSocket::SocketKind() {
  return 0;
}

int32_t TBlockSocket::ProtocolNumber() {
  return 0;
}

std::string TBlockSocket::LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, 254) != 0) return "127.0.0.1";
  // gethostname need not terminate a name it had to cut, so the end is set by hand.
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

}  // namespace qvx
