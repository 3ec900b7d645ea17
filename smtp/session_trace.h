#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

// The steps of one SMTP session in protocol order. The client names each command and reply by
// one; SK_Other is no step of its own (a reply read without a command, or, for the client's
// users, a failure outside the session).
enum TStageKind {
  SK_Connect,
  SK_Tls,
  SK_Greeting,
  SK_Ehlo,
  SK_Helo,
  SK_StartTls,
  SK_Auth,
  SK_Mail,
  SK_Rcpt,
  SK_Data,
  SK_Message,
  SK_Rset,
  SK_Quit,
  // Not steps of the session: what the arrival check after it found in the recipient's mailbox
  // (diag reads them as stages of their own). The mail not found within the time-out, found in
  // the junk folder, or the check not made.
  SK_Arrival,
  SK_ArrivalJunk,
  SK_ArrivalCheck,
  SK_Other
};

// How the read of one reply ended.
enum TReplyEnd {
  RE_Complete,      // its last line arrived
  RE_Silent,        // no byte within Timeout (socket code 10060)
  RE_Deadline,      // not whole within 5 x Timeout, however its bytes trickled in (10060)
  RE_Closed,        // the connection was closed or reset by the server (10054)
  RE_LineTooLong,   // a line over the length limit (10055)
  RE_TooManyLines,  // more lines than a reply may have (10040)
  RE_Failed         // another failure of the socket (a TLS read, say)
};

// One reply as the client read it and judged it.
struct TSmtpReply {
  TStageKind Stage = SK_Other;
  std::vector<std::string> Lines;  // the lines that arrived whole, without line ends
  std::string Partial;             // the start of a line that never ended (at most 256 bytes)
  std::int32_t Code = 0;           // ResultCode: 0 when none, or when a limit cut the reply
  std::int32_t Enh1 = 0, Enh2 = 0, Enh3 = 0;
  TReplyEnd End = RE_Complete;
  std::int32_t ErrorCode = 0;  // the socket's code and text when End is not RE_Complete
  std::string ErrorText;
  bool Accepted = false;  // the client takes it as the answer it wanted
  bool Final = true;      // false: an AUTH 334 that the client answers with one more line
  // The limit the reply broke ("a reply of more than 1000 lines"); the client then ended the
  // session (closed the connection, sends nothing more). Empty when none.
  std::string Limit;
  // A reply during a login: it may carry or echo what was sent, so a trace shows it by its code
  // and length only.
  bool Secret = false;
};

// One command line the client sent.
struct TSmtpCommand {
  TStageKind Stage = SK_Other;
  std::string Shown;      // the line as a trace may show it; the client masks what is secret
  std::string Mechanism;  // AUTH: the mechanism this exchange begins; else empty
};

// What TSMTPSend tells about its own session, in the order it happens (TSMTPSend::Trace). The
// client calls these from its own steps; nothing here reads the wire. Exceptions thrown here
// pass through the client's operation, so an implementation that must not change the run
// catches its own.
class TSmtpTrace {
 public:
  virtual ~TSmtpTrace() = default;
  // A command line went out.
  virtual void CommandSent(const TSmtpCommand& /*command*/) {}
  // The next `count` commands went out together, before any of their replies was read (RFC
  // 2920 pipelining): CommandSent follows for each, or MessageSent for the message, which may
  // begin a group (the commands after it went in its last send); their replies follow in the
  // same order. `stage` is the first one's.
  virtual void CommandsPipelined(TStageKind /*stage*/, std::size_t /*count*/) {}
  // The last `count` commands sent get no reply read: an earlier reply of their group ended the
  // session (`why`, its SessionEnd text). `stage` is the first of them.
  virtual void RepliesAbandoned(TStageKind /*stage*/, std::size_t /*count*/,
                                const std::string& /*why*/) {}
  // A command of `stage` was not sent: a value held CR, LF or NUL, the session had ended, or
  // STARTTLS was asked for and is not to be had. `why` says which (the client's ResultString
  // when the operation fails).
  virtual void CommandNotSent(TStageKind /*stage*/, const std::string& /*why*/) {}
  // A line of an exchange went out that is a secret (an AUTH response); only its size is told.
  virtual void SecretSent(TStageKind /*stage*/, std::size_t /*bytes*/) {}
  // A reply was read, whole or not.
  virtual void ReplyRead(const TSmtpReply& /*reply*/) {}
  // The message went out after DATA's 354: `lines` lines in `bytes` bytes (dot-stuffing and
  // line ends counted, the final "." not). `ended`: the final "." went out too (a failed send
  // ends the sending early).
  virtual void MessageSent(std::int64_t /*lines*/, std::int64_t /*bytes*/, bool /*ended*/) {}
  // A login with a bearer token was answered with the server's error challenge (a 334 holding
  // a JSON object): its members, decoded. Not secret: it names what the token lacked, never the
  // token. The client then sends the dummy response and reads the final refusal.
  virtual void LoginErrorRead(const std::string& /*mechanism*/, const std::string& /*status*/,
                              const std::string& /*scope*/, const std::string& /*schemes*/) {}
  // While the message goes out after DATA's 354: `sent` of `total` bytes are on their way (the
  // same count as MessageSent's, final "." not included); told after each send.
  virtual void MessageProgress(std::int64_t /*sent*/, std::int64_t /*total*/) {}
  // The TLS handshake begins: before the greeting, or after STARTTLS was answered with 220.
  virtual void TlsStarting(bool /*fromFirstByte*/) {}
  virtual void TlsUp() {}
  // The handshake failed or was refused; `reason` is the socket's error text.
  virtual void TlsRefused(const std::string& /*reason*/) {}
};

}  // namespace qvx
