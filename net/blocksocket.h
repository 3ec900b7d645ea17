#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/deadline.h"
#include "codec/stream.h"
#include "codec/stringlist.h"
#include "net/errors.h"
#include "net/line_buffer.h"
#include "net/resolve.h"

namespace qvx {

class TBlockSocket;

// OS socket handle; kInvalidSocket when there is none.
using TSocket = int;
inline constexpr TSocket kInvalidSocket = -1;

// Hooks; an empty std::function is skipped. An exception thrown by a hook passes through the
// socket operation that called it.
using THookSocketStatus =
    std::function<void(TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value)>;
// May rewrite a block of received bytes; a longer result is cut to the original length.
using THookDataFilter = std::function<void(TBlockSocket* Sender, std::string& Value)>;
using THookCreateSocket = std::function<void(TBlockSocket* Sender)>;
using THookMonitor =
    std::function<void(TBlockSocket* Sender, bool Writing, const void* Buffer, int32_t Len)>;
using THookHeartbeat = std::function<void(TBlockSocket* Sender)>;
using THookAfterConnect = std::function<void(TBlockSocket* Sender)>;

// Option asked for before the OS socket exists; applied when it is created.
inline constexpr uint8_t SOT_NonBlock = 0;
struct TCorvOption {
  uint8_t Kind = SOT_NonBlock;
  bool Flag = false;
  int32_t Amount = 0;
};

// Blocking socket with a time-out on every wait (milliseconds, -1 = no limit), a receive buffer
// for line protocols, byte counters, bandwidth limits and hooks. Every operation clears and
// then sets LastErrorCode / LastErrorText (numbering of net/errors.h); nothing throws unless
// RaiseExcept is on, in which case a failing operation throws ECorvaneError after its HR_Error
// report. Codes 10035 and 10036 count as success for that purpose.
//
// Status events (OnStatus value texts):
//   HR_ResolvingBegin host:port as given   HR_ResolvingEnd numeric-address:port
//   HR_SocketCreate "IPv4"/"IPv6"          HR_SocketClose ""      HR_Bind ip:port as given
//   HR_Connect host:port as given (also on failure)             HR_CanRead/HR_CanWrite ""
//   HR_Listen ""   HR_Accept ""   HR_ReadCount/HR_WriteCount byte count   HR_Wait ms
//   HR_Error "<code>,<text>"
class TBlockSocket {
 public:
  TBlockSocket();
  virtual ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // Settings -------------------------------------------------------------------------------
  THookSocketStatus OnStatus;
  THookDataFilter OnReadFilter;
  THookCreateSocket OnCreateSocket;
  // Sees each send request whole (Writing = true) before the first piece goes out, and each
  // received block (Writing = false) before the read filter runs.
  THookMonitor OnMonitor;
  // Called during long read waits and before each transfer, only while HeartbeatRate != 0.
  THookHeartbeat OnHeartbeat;
  int32_t Tag = 0;
  bool RaiseExcept = false;
  // Longest line a terminated read accepts (10055 beyond it): the bytes before the terminator,
  // or all gathered while none came. Further lines buffered behind it do not count. 0 = no
  // limit.
  int32_t MaxLineLength = 0;
  // Bytes per second; 0 or less = unlimited.
  int32_t MaxSendBandwidth = 0;
  int32_t MaxRecvBandwidth = 0;
  // A CR LF read (ReceiveLine) also ends at a lone CR, a lone LF or LF CR.
  bool ConvertLineEnd = false;
  TSocketFamily Family = SF_Any;
  bool PreferIP4 = true;
  // true: a receive time-out applies to each wait anew; false: to the whole operation.
  bool InterPacketTimeout = true;
  // Largest block handed to one send call; block size of stream transfers.
  int32_t SendMaxChunk = 65536;
  // Set by a hook or another thread; aborts the next transfer (10053) or heartbeat wait.
  std::atomic<bool> StopFlag{false};
  // Milliseconds one send request (SendBytes and everything built on it) may spend blocked,
  // in all of its waits together, before it fails with 10060: the waits for writability of a
  // non-blocking socket, the waits inside a blocking send (the OS send time-out, kept to what
  // is left) and those of a TLS write. 0 or less: no limit on a blocking socket; on a
  // non-blocking one 0 means no wait and a negative value no limit.
  int32_t NonblockSendTimeout = 15000;
  // Milliseconds between OnHeartbeat calls during read waits; 0 = none.
  int32_t HeartbeatRate = 0;
  // Above 0: connect (and the TLS handshake) run non-blocking within this many ms.
  int32_t ConnectionTimeout = 0;
  // Set by whoever owns the socket; never used by the socket.
  void* Owner = nullptr;

  // Sets MaxSendBandwidth and MaxRecvBandwidth.
  void MaxBandwidth(int32_t bytesPerSecond);

  // State ----------------------------------------------------------------------------------
  const TSockAddrStore& LocalSockAddr() const { return localSockAddr_; }
  const TSockAddrStore& RemoteSockAddr() const { return remoteSockAddr_; }
  // Bytes received and not yet handed out.
  std::string ReceiveBuffer() const { return buffer_.Text(); }
  bool NonBlocking() const { return nonBlocking_; }
  uint32_t NextSendTick() const { return nextSendTick_; }
  uint32_t NextReceiveTick() const { return nextReceiveTick_; }
  // The last line found ended with a lone CR / a lone LF.
  bool PendingCR() const { return buffer_.PendingCR(); }
  bool PendingLF() const { return buffer_.PendingLF(); }
  bool UsesIPv6() const { return usesIPv6_; }
  const std::vector<TCorvOption>& QueuedOptions() const { return queuedOptions_; }
  // Since the OS socket was created.
  int32_t ReceivedBytes() const { return receivedBytes_; }
  int32_t SentBytes() const { return sentBytes_; }
  TSocket SocketHandle() const { return handle_; }
  int32_t LastErrorCode() const { return lastErrorCode_; }
  const std::string& LastErrorText() const { return lastErrorText_; }

  // Operations -----------------------------------------------------------------------------
  virtual void SetAddressFamily(TSocketFamily family);
  // Takes over a connected handle (closing any current one): counters 0, addresses read
  // back, UsesIPv6 from the peer's family.
  virtual void AdoptHandle(TSocket handle);
  // Sends the stream's remaining bytes in SendMaxChunk blocks; withSize prefixes the count as
  // 4 bytes (little-endian unless bigEndian). Stops at a read of 0 bytes or an error.
  virtual void SendStreamCore(TStream& stream, bool withSize, bool bigEndian);
  // One readiness wait for reading; true when readable.
  virtual bool PollReadable(int32_t timeout);
  // Orderly close; here: DropSocket.
  virtual void CloseConnection();
  // Closes the OS handle at once, forgets queued options, reports HR_SocketClose.
  virtual void DropSocket();
  // Resolves host:port (11001.. on failure, no OS socket then) and connects; reports
  // HR_Connect either way. A port text that is no number 1..65535 and no known service name
  // fails with 10022 before anything is resolved. The receive buffer starts empty.
  virtual void ConnectTo(const std::string& host, const std::string& port);
  virtual void StartListening();
  // Accepts one connection (blocking); its peer goes to RemoteSockAddr. kInvalidSocket on
  // failure.
  virtual TSocket AcceptClient();
  // Sends the whole block in SendMaxChunk pieces; returns bytes sent, the bytes before a
  // failure included. A peer that stops reading ends it with 10060 once the request has been
  // blocked for NonblockSendTimeout. Does not clear the last error first, so an empty block
  // keeps the previous code.
  virtual int32_t SendBytes(const void* buffer, int32_t length);
  virtual void SendOneByte(uint8_t value);
  virtual void SendText(const std::string& text);
  virtual void SendInt32(int32_t value);  // little-endian
  // 4-byte little-endian length, then the text.
  virtual void SendSizedText(const std::string& text);
  virtual void SendStreamPlain(TStream& stream);
  virtual void SendStreamSized(TStream& stream);
  virtual void SendStreamSizedBE(TStream& stream);
  // One receive call for at most `length` bytes; 0 after a peer close (10054), negative after
  // an OS failure. Bypasses ReceiveBuffer.
  virtual int32_t ReceiveBytes(void* buffer, int32_t length);
  // Fills the block from the buffer and further chunks; returns bytes stored. What is left of
  // the last chunk stays in ReceiveBuffer.
  virtual int32_t ReceiveExact(void* buffer, int32_t length, int32_t timeout);
  // The same into a text; "" on error.
  virtual std::string ReceiveExactText(int32_t length, int32_t timeout);
  // One byte; 0 when none arrived (see LastErrorCode).
  virtual uint8_t ReceiveOneByte(int32_t timeout);
  // 4 bytes little-endian; 0 on error.
  virtual int32_t ReceiveInt32(int32_t timeout);
  // One CR LF terminated line without its terminator; "" with a non-zero code on failure
  // (10060 time-out, 10054 peer closed, 10055 MaxLineLength), the bytes received so far kept
  // in ReceiveBuffer.
  virtual std::string ReceiveLine(int32_t timeout);
  // The bytes before `terminator`, which is removed; what follows stays buffered. An empty
  // terminator returns "" at once. Unlike ReceiveLine the text found is returned even when it
  // is longer than MaxLineLength (code 10055 then set).
  virtual std::string ReceiveUntil(int32_t timeout, const std::string& terminator);
  // Everything buffered, or else what the network has now (waiting up to `timeout`).
  virtual std::string ReceiveChunk(int32_t timeout);
  // ReceiveInt32 as length, then ReceiveExactText.
  virtual std::string ReceiveSizedText(int32_t timeout);
  // Writes chunks to the stream until an error (a time-out included) ends it.
  virtual void ReceiveStreamPlain(TStream& stream, int32_t timeout);
  virtual void ReceiveStreamSized(TStream& stream, int32_t timeout);
  virtual void ReceiveStreamSizedBE(TStream& stream, int32_t timeout);
  // Receives without removing the data from the OS socket.
  virtual int32_t PeekBytes(void* buffer, int32_t length);
  // Waits readable, then peeks one byte; 10060 when not readable.
  virtual uint8_t PeekOneByte(int32_t timeout);
  // Bytes ready to read without waiting, at most 65536; 0 when the query fails.
  virtual int32_t PendingBytes();
  // osResult -1: LastErrorCode := errno mapped; returns LastErrorCode.
  virtual int32_t CheckResult(int osResult);
  virtual std::string LocalAddressText();
  virtual std::string RemoteAddressText();
  virtual int32_t LocalPortNumber();
  virtual int32_t RemotePortNumber();
  // Readiness wait for reading, calling OnHeartbeat every HeartbeatRate ms; a StopFlag seen
  // between the waits ends it with false. Reports HR_CanRead when readable.
  virtual bool WaitReadable(int32_t timeout);
  // true at once when ReceiveBuffer holds bytes, else WaitReadable.
  virtual bool WaitReadableOrBuffered(int32_t timeout);
  virtual bool WaitWritable(int32_t timeout);
  // One send to RemoteSockAddr / one receive storing the sender in RemoteSockAddr.
  virtual int32_t SendDatagram(const void* buffer, int32_t length);
  virtual int32_t ReceiveDatagram(void* buffer, int32_t length);
  // socket() type and protocol: 0 here.
  virtual int32_t SocketKind();
  virtual int32_t ProtocolNumber();
  // Text of LastErrorCode.
  virtual std::string DescribeError();

  // Binds to ip:port. ("0.0.0.0", "0") without an OS socket and with Family SF_Any does
  // nothing at all.
  void BindTo(const std::string& ip, const std::string& port);
  // This machine's host name; "127.0.0.1" when it has none.
  std::string LocalHostName();
  // All addresses of `name` as numeric texts ("0.0.0.0" alone when none).
  void ResolveAll(const std::string& name, TStringList& list);
  std::string ResolveFirst(const std::string& name);
  int32_t ResolveService(const std::string& port);
  std::string ReverseLookup(const std::string& address);
  void ResetError();
  // Refreshes LastErrorText; for a code other than 0/10035/10036 reports HR_Error and, with
  // RaiseExcept on, throws ECorvaneError.
  void RaiseOnError();
  // Discards whatever is buffered or readable now and, for at most `waitMs`, what arrives until
  // the peer ends its side of the connection; leaves no error.
  void FlushInput(int32_t waitMs = 0);
  // Switches non-blocking mode now, or queues the request until the OS socket exists.
  void SetNonBlocking(bool on);
  // While on, the OS sends only full segments; switching it off sends what is held at once. For
  // a stream of writes that ends with a short one the peer waits for (no Nagle and delayed-ACK
  // stall at the end, no short segments between the writes). No effect on a socket that is not
  // TCP.
  void SetCorked(bool on);
  // While on, a short write goes out at once instead of waiting for the acknowledgement of
  // what is still unacknowledged (Nagle's algorithm off); a cork still holds what it holds.
  void SetNoDelay(bool on);
  // Calls OnStatus when set.
  void ReportStatus(THookSocketReason reason, const std::string& value);
  // From now on every receive wait ends within `milliseconds`, whatever its own timeout, and a
  // receive that needs the network after that fails with 10060, so a peer trickling bytes
  // cannot stretch a read for ever. Bytes already buffered are still handed out. A negative
  // value removes the limit.
  void SetReadDeadline(int32_t milliseconds);
  // The same with a deadline that may have started earlier (none: no limit).
  void SetReadDeadline(const TDeadline& deadline);
  // A receive failed because the deadline of SetReadDeadline had passed.
  bool ReadDeadlinePassed() const { return readDeadlinePassed_; }
  // Ends the current operation with `code`, as a failure of the socket's own is ended (text,
  // HR_Error report, ECorvaneError with RaiseExcept): for limits a protocol on top enforces.
  void SignalError(int32_t code);
  // The limit of the whole run this socket serves (none by default; a deadline that may have
  // started before the socket was made). Every wait ends by it, whatever its own time-out, and
  // once it has passed every connect, send, receive from the network and TLS handshake fails
  // with 10060 before a byte moves, so a peer that keeps each step just under its own bound
  // cannot stretch the run. Bytes already buffered are still handed out.
  void SetRunLimit(const TDeadline& limit);
  const TDeadline& RunLimit() const { return runLimit_; }
  bool RunLimitPassed() const { return runLimit_.Limited() && runLimit_.Passed(); }
  // An operation failed with 10060 once the run's limit had passed; its text then says so.
  bool RunLimitReached() const { return runLimitReached_; }
  // `timeout` (ms; -1 none) cut to what is left of the run's limit.
  int32_t WithinRunLimit(int32_t timeout) const;

 protected:
  // LastErrorCode := code, LastErrorText := its text (no report).
  void SetLastError(int32_t code);
  // The last WaitReadable ended because StopFlag was set.
  bool WaitWasStopped() const { return waitStopped_; }
  // The run's limit has passed: code 10060 (with its report), true.
  bool RefuseAfterRunLimit();

  // The transfer primitives under SendBytes and ReceiveBytes, which do the stop test, the
  // throttle, the counting, the events and the hooks around them; a subclass that moves the
  // bytes another way overrides these, not the transfers. SendPiece hands out at most `length`
  // bytes, waiting no longer than `limit` while the network blocks it; ReceivePiece takes what
  // one receive gives, waiting no longer than `limit` for it. Each returns the bytes moved, or
  // 0 or less with LastErrorCode set (0 with 10054 when the peer has closed), and clears the
  // code on success. Here: the OS socket itself.
  virtual int32_t SendPiece(const char* bytes, int32_t length, const TDeadline& limit);
  virtual int32_t ReceivePiece(char* buffer, int32_t length, const TDeadline& limit);
  // FetchChunk may hand the wait to one blocking ReceivePiece instead of waiting for readiness
  // and asking for the count first. A layer that must see readiness first (TLS) says no.
  virtual bool ReceivesInOneCall();

 private:
  // Resolves into `store`; LastErrorCode := the resolver's result. A port text that names no
  // port, or port 0 for a connect (`anyPort` false), fails with 10022 before any lookup.
  void FillAddress(TSockAddrStore& store, const std::string& host, const std::string& port,
                   bool anyPort);
  void CreateOsSocket(const TSockAddrStore& address);
  // Heartbeat, then a set StopFlag: cleared, code 10053, true.
  bool TestStop();
  // Waits so that `length` bytes keep within `limit` bytes per second.
  void Throttle(int32_t length, int32_t limit, uint32_t& nextTick);
  void ReadAddressesBack();
  void ApplyOption(const TCorvOption& option);
  // Appends one chunk from the network to the buffer (ReceiveChunk's steps after the buffer
  // test), waiting at most `timeout` and never past the read deadline.
  void FetchChunk(int32_t timeout);
  // Brings new bytes into the buffer unless bytes are waiting there already (then only the
  // carried line end is applied to them), as one ReceiveChunk would.
  void TakeChunk(int32_t timeout);
  // ReceiveLine for everything but a whole CR LF line already buffered.
  std::string ReceiveLineGeneral(int32_t timeout);
  // The loop of both exact receives: hands buffered bytes to `sink` until `length` bytes went,
  // an error or the time-out; returns the count handed over.
  std::size_t ReceiveExactCore(std::size_t length, int32_t timeout,
                               const std::function<void(const char*, std::size_t)>& sink);
  // Counting, HR_ReadCount, OnMonitor and OnReadFilter for `count` received bytes; returns the
  // count after the filter.
  int32_t DeliverReceived(void* buffer, int32_t count);
  int32_t ReceiveInt32Order(int32_t timeout, bool bigEndian);
  void ReceiveStreamCore(TStream& stream, int32_t timeout, bool bigEndian);

  TSocket handle_ = kInvalidSocket;
  TSockAddrStore localSockAddr_;
  TSockAddrStore remoteSockAddr_;
  TLineBuffer buffer_;
  bool nonBlocking_ = false;
  uint32_t nextSendTick_ = 0;
  uint32_t nextReceiveTick_ = 0;
  bool usesIPv6_ = false;
  std::vector<TCorvOption> queuedOptions_;
  int32_t receivedBytes_ = 0;
  int32_t sentBytes_ = 0;
  int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  bool waitStopped_ = false;
  TDeadline readDeadline_;
  bool readDeadlinePassed_ = false;
  TDeadline runLimit_;
  bool runLimitReached_ = false;
  // Limit of the chunk FetchChunk is receiving (none outside one): a TLS layer waiting for the
  // rest of a record inside that receive must not wait longer.
  TDeadline chunkLimit_;
  // OS send time-out (SO_SNDTIMEO) set on the current handle; kSendTimeoutUnset until the
  // first blocking send. Not set at creation: on Linux it also limits a blocking connect,
  // whose wait belongs to ConnectionTimeout.
  static constexpr int32_t kSendTimeoutUnset = INT32_MIN;
  int32_t appliedSendTimeout_ = kSendTimeoutUnset;
  // The same for the OS receive time-out (SO_RCVTIMEO), set by a blocking ReceivePiece.
  int32_t appliedReceiveTimeout_ = kSendTimeoutUnset;
};

// Keeps a socket's receives to `deadline` for as long as it lives and lifts the limit again
// however the scope is left (a hook's exception included). A deadline without a limit changes
// nothing.
class TReadDeadlineScope {
 public:
  TReadDeadlineScope(TBlockSocket& socket, const TDeadline& deadline)
      : socket_(socket), on_(deadline.Limited()) {
    if (on_) socket_.SetReadDeadline(deadline);
  }
  ~TReadDeadlineScope() {
    if (on_) socket_.SetReadDeadline(-1);
  }
  TReadDeadlineScope(const TReadDeadlineScope&) = delete;
  TReadDeadlineScope& operator=(const TReadDeadlineScope&) = delete;

 private:
  TBlockSocket& socket_;
  bool on_;
};

}  // namespace qvx
