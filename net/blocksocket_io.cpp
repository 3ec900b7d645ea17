// The base socket's transfers: readiness waits, the send loop, the receive buffer's reads
// (lines, terminated texts, exact counts, streams), throttling, stopping and draining.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/strutil.h"
#include "net/blocksocket.h"

namespace qvx {

namespace {

constexpr int32_t kMaxPending = 65536;
// How far the OS send time-out may run past what is left of a send's limit before it is set
// again.
constexpr int32_t kSendTimeoutSlackMs = 20;
// FlushInput gives up after this many chunks so a peer that never stops cannot hold a close.
constexpr int kFlushChunkLimit = 4096;

// poll() on one handle, restarted after a signal with the time that is left.
int PollOne(TSocket handle, short events, int32_t timeout, short& revents) {
  pollfd pfd{handle, events, 0};
  const TDeadline deadline(timeout);
  int32_t left = deadline.Limit();
  for (;;) {
    const int rc = ::poll(&pfd, 1, left);
    if (rc >= 0 || errno != EINTR) {
      revents = pfd.revents;
      return rc;
    }
    left = deadline.Left();
  }
}

}  // namespace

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
    ReportStatus(HR_Wait, std::to_string(wait));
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
  const int rc = PollOne(handle_, POLLIN, WithinRunLimit(timeout), revents);
  // A closed or failed peer counts as readable, so the following read can tell which.
  return CheckResult(rc < 0 ? -1 : 0) == 0 && rc > 0 && revents != 0;
}

bool TBlockSocket::WaitReadable(int32_t timeout) {
  waitStopped_ = false;
  timeout = WithinRunLimit(timeout);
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
    // The last pass only looks: first + passes heartbeats already make up the whole timeout,
    // and one more heartbeat's wait would stretch a short timeout by a whole heartbeat.
    ready = PollReadable(HeartbeatRate > 0 && i < passes ? HeartbeatRate : 0);
  }
  RaiseOnError();
  if (ready) ReportStatus(HR_CanRead, "");
  return ready;
}

bool TBlockSocket::WaitReadableOrBuffered(int32_t timeout) {
  if (!buffer_.Empty()) return true;
  return WaitReadable(timeout);
}

bool TBlockSocket::WaitWritable(int32_t timeout) {
  if (handle_ == kInvalidSocket) {
    SetLastError(WSAENOTSOCK);
    RaiseOnError();
    return false;
  }
  short revents = 0;
  const int rc = PollOne(handle_, POLLOUT, WithinRunLimit(timeout), revents);
  const bool ready = CheckResult(rc < 0 ? -1 : 0) == 0 && rc > 0 && revents != 0;
  RaiseOnError();
  if (ready) ReportStatus(HR_CanWrite, "");
  return ready;
}

namespace {

// Keeps the OS time-out `option` (SO_SNDTIMEO / SO_RCVTIMEO; 0 = none) of `handle` to `left`
// ms (-1: none), as `applied` records it. It runs anew in each blocking call, so it is kept to
// what is left of the request's limit; a drift of up to kSendTimeoutSlackMs is let be, as
// setting it costs a call.
void KeepOsTimeout(TSocket handle, int option, int32_t& applied, int32_t unset, int32_t left) {
  const int32_t wanted = left < 0 ? 0 : left;
  if (handle == kInvalidSocket) return;
  if (applied != unset && (applied == 0) == (wanted == 0) && applied >= wanted &&
      applied - wanted <= kSendTimeoutSlackMs) {
    return;
  }
  timeval tv{};
  tv.tv_sec = wanted / 1000;
  tv.tv_usec = (wanted % 1000) * 1000;
  if (::setsockopt(handle, SOL_SOCKET, option, &tv, sizeof tv) == 0) applied = wanted;
}

// The extra flags of one call on a blocking socket: it waits inside the call as long as `limit`
// allows (the OS time-out kept to what is left); with the limit used up it takes only what fits
// or what is there.
int BlockingCallFlags(TSocket handle, int option, int32_t& applied, int32_t unset,
                      const TDeadline& limit) {
  const int32_t left = limit.Left();
  if (left == 0) return MSG_DONTWAIT;
  KeepOsTimeout(handle, option, applied, unset, left);
  return 0;
}

}  // namespace

void TBlockSocket::SetCorked(bool on) {
  if (handle_ == kInvalidSocket) return;
  const int value = on ? 1 : 0;
  (void)::setsockopt(handle_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int32_t TBlockSocket::SendPiece(const char* bytes, int32_t length, const TDeadline& limit) {
  for (;;) {
    int flags = MSG_NOSIGNAL;
    if (!nonBlocking_)
      flags |=
          BlockingCallFlags(handle_, SO_SNDTIMEO, appliedSendTimeout_, kSendTimeoutUnset, limit);
    ssize_t r;
    do {
      r = ::send(handle_, bytes, static_cast<std::size_t>(length), flags);
    } while (r < 0 && errno == EINTR);
    if (CheckResult(r < 0 ? -1 : 0) != WSAEWOULDBLOCK) return static_cast<int32_t>(r);
    // Blocked: a blocking socket has waited out its OS time-out (within a tick of the limit,
    // else it goes on with what is left), a non-blocking one waits here.
    if (limit.Passed()) {
      SetLastError(WSAETIMEDOUT);
      return -1;
    }
    if (nonBlocking_ && !WaitWritable(limit.Left())) {
      if (lastErrorCode_ == 0) SetLastError(WSAETIMEDOUT);
      return -1;
    }
  }
}

int32_t TBlockSocket::SendBytes(const void* buffer, int32_t length) {
  if (TestStop() || RefuseAfterRunLimit()) return 0;
  if (OnMonitor) OnMonitor(this, true, buffer, length);
  // One limit for the whole request, so a peer that takes a few bytes now and then cannot
  // stretch it piece by piece. The bandwidth limit's own waits do not count against it.
  const int32_t allowed = NonblockSendTimeout > 0 || nonBlocking_ ? NonblockSendTimeout : -1;
  TDeadline limit(allowed);
  const char* bytes = static_cast<const char*>(buffer);
  int32_t sent = 0;
  while (sent < length) {
    const int32_t piece = std::min(length - sent, SendMaxChunk);
    if (piece <= 0) break;
    if (MaxSendBandwidth > 0) {
      const uint32_t before = TickNow();
      Throttle(piece, MaxSendBandwidth, nextSendTick_);
      if (limit.Limited()) {
        limit = TDeadline(limit.Limit(), limit.Start() + ElapsedTicks(before, TickNow()));
      }
    }
    // A piece once the run's limit has passed would go out with whatever fits: none does.
    if (sent > 0 && RunLimitPassed()) {
      SetLastError(WSAETIMEDOUT);
      break;
    }
    const int32_t count = SendPiece(bytes + sent, piece, TDeadline::Sooner(limit, runLimit_));
    if (lastErrorCode_ != 0 || count <= 0) break;
    sent += count;
    sentBytes_ += count;
    ReportStatus(HR_WriteCount, std::to_string(count));
  }
  RaiseOnError();
  return sent;
}

void TBlockSocket::SendOneByte(uint8_t value) {
  SendBytes(&value, 1);
}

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

void TBlockSocket::SendStreamPlain(TStream& stream) {
  SendStreamCore(stream, false, false);
}

void TBlockSocket::SendStreamSized(TStream& stream) {
  SendStreamCore(stream, true, false);
}

void TBlockSocket::SendStreamSizedBE(TStream& stream) {
  SendStreamCore(stream, true, true);
}

int32_t TBlockSocket::DeliverReceived(void* buffer, int32_t count) {
  if (count <= 0) return count;
  receivedBytes_ += count;
  ReportStatus(HR_ReadCount, std::to_string(count));
  if (OnMonitor) OnMonitor(this, false, buffer, count);
  if (OnReadFilter) {
    std::string value(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    OnReadFilter(this, value);
    if (value.size() > static_cast<std::size_t>(count))
      value.resize(static_cast<std::size_t>(count));
    std::memcpy(buffer, value.data(), value.size());
    count = static_cast<int32_t>(value.size());
  }
  return count;
}

int32_t TBlockSocket::ReceivePiece(char* buffer, int32_t length, const TDeadline& limit) {
  // A blocking socket waits inside the call, as long as the limit allows (with it used up, only
  // for what is there); a non-blocking one is only called for bytes that are there (or a close).
  int flags = MSG_NOSIGNAL;
  if (!nonBlocking_)
    flags |=
        BlockingCallFlags(handle_, SO_RCVTIMEO, appliedReceiveTimeout_, kSendTimeoutUnset, limit);
  ssize_t r;
  do {
    r = ::recv(handle_, buffer, static_cast<std::size_t>(length), flags);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    SetLastError(WSAECONNRESET);
  } else if (CheckResult(r < 0 ? -1 : 0) == WSAEWOULDBLOCK && !nonBlocking_) {
    SetLastError(WSAETIMEDOUT);  // the OS time-out, kept to the limit, ran out
  }
  return static_cast<int32_t>(r);
}

int32_t TBlockSocket::ReceiveBytes(void* buffer, int32_t length) {
  if (TestStop()) return 0;
  if (length <= 0) return 0;
  Throttle(length, MaxRecvBandwidth, nextReceiveTick_);
  waitStopped_ = false;
  const int32_t r =
      ReceivePiece(static_cast<char*>(buffer), length,
                   TDeadline::Sooner(TDeadline::Sooner(chunkLimit_, readDeadline_), runLimit_));
  if (lastErrorCode_ == WSAETIMEDOUT && readDeadline_.Passed()) readDeadlinePassed_ = true;
  RaiseOnError();
  return DeliverReceived(buffer, r);
}

int32_t TBlockSocket::PendingBytes() {
  if (handle_ == kInvalidSocket) return 0;
  int count = 0;
  if (::ioctl(handle_, FIONREAD, &count) != 0 || count < 0) return 0;
  return std::min<int32_t>(count, kMaxPending);
}

bool TBlockSocket::ReceivesInOneCall() {
  // Heartbeats and stop requests are served between the waits of WaitReadable, a bandwidth
  // limit needs the count before the read, and a non-blocking socket cannot wait in the call.
  return handle_ != kInvalidSocket && !nonBlocking_ && HeartbeatRate <= 0 && MaxRecvBandwidth <= 0;
}

void TBlockSocket::SetReadDeadline(int32_t milliseconds) {
  SetReadDeadline(TDeadline(milliseconds));
}

void TBlockSocket::SetReadDeadline(const TDeadline& deadline) {
  readDeadline_ = deadline;
  readDeadlinePassed_ = false;
}

void TBlockSocket::SignalError(int32_t code) {
  SetLastError(code);
  RaiseOnError();
}

void TBlockSocket::FetchChunk(int32_t timeout) {
  if (readDeadline_.Passed()) {
    readDeadlinePassed_ = true;
    SetLastError(WSAETIMEDOUT);
    return;
  }
  if (RunLimitPassed()) {
    SetLastError(WSAETIMEDOUT);
    return;
  }
  const TDeadline wait =
      TDeadline::Sooner(TDeadline::Sooner(TDeadline(timeout), readDeadline_), runLimit_);
  auto receive = [this, &wait](int32_t n) {
    char* room = buffer_.Room(static_cast<std::size_t>(n));
    struct Limit {
      TDeadline& slot;
      ~Limit() { slot = TDeadline(); }
    } limit{chunkLimit_};
    chunkLimit_ = wait;
    const int32_t got = ReceiveBytes(room, n);
    buffer_.Commit(static_cast<std::size_t>(std::max<int32_t>(got, 0)), ConvertLineEnd);
  };
  if (ReceivesInOneCall()) {
    // One blocking receive that waits for the bytes itself: one call per packet.
    receive(kMaxPending);
    if (lastErrorCode_ == WSAETIMEDOUT && readDeadline_.Passed()) readDeadlinePassed_ = true;
    return;
  }
  SleepMs(0);  // let other work run between packets of a long transfer
  int32_t n = PendingBytes();
  if (n > 0) return receive(n);
  if (WaitReadable(wait.Left())) {
    n = PendingBytes();
    if (n > 0) return receive(n);
    // Readable without data: the peer has closed.
    SetLastError(WSAECONNRESET);
    return;
  }
  SetLastError(waitStopped_ ? WSAECONNABORTED : WSAETIMEDOUT);
  if (!waitStopped_ && readDeadline_.Passed()) readDeadlinePassed_ = true;
}

void TBlockSocket::TakeChunk(int32_t timeout) {
  if (buffer_.Empty()) {
    FetchChunk(timeout);
  } else {
    buffer_.DropCarriedLineEnd(ConvertLineEnd);
  }
}

std::string TBlockSocket::ReceiveChunk(int32_t timeout) {
  ResetError();
  TakeChunk(timeout);
  std::string result = buffer_.TakeAll();
  RaiseOnError();
  return result;
}

std::string TBlockSocket::ReceiveUntil(int32_t timeout, const std::string& terminator) {
  ResetError();
  if (terminator.empty()) return {};
  const bool lineMode = ConvertLineEnd && terminator == "\r\n";
  // With InterPacketTimeout off the time-out is for the whole read, however many packets.
  const TDeadline whole(InterPacketTimeout ? -1 : timeout);
  std::size_t scanned = 0;  // pending bytes already searched
  TLineBuffer::TMatch match;
  for (bool first = true;; first = false) {
    const int32_t wait = whole.Limited() ? whole.Left() : timeout;
    if (first) {
      TakeChunk(wait);
    } else {
      FetchChunk(wait);
    }
    if (lastErrorCode_ != 0) break;
    match = buffer_.Find(terminator, lineMode, scanned);
    // The limit is on one line: the bytes before the terminator, or all that came while none
    // did. Lines already waiting behind it in the same packets do not count.
    const std::size_t lineLength = match.Found() ? match.At : buffer_.Size();
    if (MaxLineLength > 0 && lineLength > static_cast<std::size_t>(MaxLineLength)) {
      SetLastError(WSAENOBUFS);
      break;
    }
    if (match.Found()) break;
    if (whole.Passed()) {
      SetLastError(WSAETIMEDOUT);
      break;
    }
  }
  std::string result = buffer_.Cut(match);
  RaiseOnError();
  return result;
}

std::string TBlockSocket::ReceiveLine(int32_t timeout) {
  // A whole CR LF line within the limit already buffered, with no carried line end to drop:
  // the general path would cut exactly this line and leave no error, so take it without that
  // path's set-up. Anything else (a lone CR or LF first, a partial line) goes the general way.
  bool taken;
  std::string line = buffer_.CutCrLfLineAtFront(
      MaxLineLength > 0 ? static_cast<std::size_t>(MaxLineLength) : 0, taken);
  if (taken) [[likely]] {
    lastErrorCode_ = 0;
    if (!lastErrorText_.empty()) lastErrorText_.clear();
    return line;
  }
  line = ReceiveLineGeneral(timeout);
  return line;
}

// Kept out of line: inlined, its frame and saved registers would be set up for every line the
// shortcut takes.
[[gnu::noinline]] std::string TBlockSocket::ReceiveLineGeneral(int32_t timeout) {
  std::string line = ReceiveUntil(timeout, "\r\n");
  if (lastErrorCode_ != 0) line.clear();
  return line;
}

std::size_t TBlockSocket::ReceiveExactCore(
    std::size_t length, int32_t timeout,
    const std::function<void(const char*, std::size_t)>& sink) {
  std::size_t stored = 0;
  const TDeadline whole(InterPacketTimeout ? -1 : timeout);
  while (stored < length) {
    TakeChunk(whole.Limited() ? whole.Left() : timeout);
    const std::string_view pending = buffer_.Pending();
    const std::size_t take = std::min(pending.size(), length - stored);
    sink(pending.data(), take);
    buffer_.Consume(take);
    stored += take;
    if (lastErrorCode_ != 0 || stored >= length) break;
    if (whole.Passed()) {
      SetLastError(WSAETIMEDOUT);
      break;
    }
  }
  return stored;
}

int32_t TBlockSocket::ReceiveExact(void* buffer, int32_t length, int32_t timeout) {
  ResetError();
  if (length <= 0) return 0;
  char* out = static_cast<char*>(buffer);
  const std::size_t stored = ReceiveExactCore(static_cast<std::size_t>(length), timeout,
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
  if (buffer_.Empty()) TakeChunk(timeout);
  if (lastErrorCode_ == 0 && !buffer_.Empty()) {
    value = static_cast<uint8_t>(buffer_.Pending()[0]);
    buffer_.Consume(1);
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

int32_t TBlockSocket::ReceiveInt32(int32_t timeout) {
  return ReceiveInt32Order(timeout, false);
}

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

void TBlockSocket::FlushInput(int32_t waitMs) {
  try {
    const TDeadline limit(waitMs);
    for (int i = 0; i < kFlushChunkLimit; ++i) {
      const bool there = !buffer_.Empty() || PendingBytes() > 0;
      if (!there && limit.Passed()) break;
      // The peer's end of the connection reads as an error, and so does the limit's end.
      ReceiveChunk(there ? 0 : limit.Left());
      if (lastErrorCode_ != 0) break;
    }
  } catch (...) {
    // Closing must go on whatever a hook or RaiseExcept threw while draining.
  }
  ResetError();
}

void TBlockSocket::SetNoDelay(bool on) {
  if (handle_ == kInvalidSocket) return;
  const int value = on ? 1 : 0;
  (void)::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

}  // namespace qvx
