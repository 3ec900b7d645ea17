#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imap/response_parse.h"

namespace qvx {

// The steps of one IMAP session. The client names each command and response by one; IM_Other
// is no step of its own (a response read outside a command).
enum TImapStep {
  IM_Connect,
  IM_Tls,
  IM_Greeting,
  IM_Capability,
  IM_StartTls,
  IM_Login,
  IM_List,
  IM_Select,
  IM_Search,
  IM_Fetch,
  IM_Store,
  IM_Expunge,
  IM_Idle,
  IM_Logout,
  IM_Other
};

// How reading the responses of a command ended when no tagged response ended it.
enum TImapReadEnd {
  IE_Complete,  // the command's tagged response arrived
  IE_Silent,    // no byte within Timeout (socket code 10060)
  IE_Deadline,  // the command's responses not all in within its time limit (10060)
  IE_Closed,    // the server closed or reset the connection (10054)
  IE_Limit,     // a response broke a bound of the reader (TImapLimits)
  IE_Failed     // another failure of the socket (a TLS read, say)
};

// One command line as it went out.
struct TImapCommand {
  TImapStep Step = IM_Other;
  std::string Tag;  // empty for DONE and for the lines of a login exchange
  // The line as a trace may show it, without the tag: secrets as "****" ("LOGIN ****",
  // "AUTHENTICATE PLAIN ****"), each literal by its marker ("SELECT {12}").
  std::string Shown;
  std::string Mechanism;                  // AUTHENTICATE: the SASL mechanism; else empty
  std::vector<std::size_t> LiteralSizes;  // the literals sent with it, in order
  std::size_t SecretBytes = 0;            // bytes of secret it carried (0: none)
};

// One response as the client read it.
struct TImapTraceResponse {
  TImapStep Step = IM_Other;
  TImapKind Kind = IK_Unknown;
  std::string Tag;
  TImapStatus Status = IS_None;
  std::string Code;  // the response code's name ("UIDVALIDITY")
  // Its text pieces as received (outside text: made safe before it is shown); a piece that
  // announced a literal ends with its "{n}" marker. Literals are told by their sizes only.
  std::vector<std::string> Lines;
  std::vector<std::size_t> LiteralSizes;
  std::size_t Bytes = 0;  // on the wire
  // Read during a login: it may echo what was sent, so a trace shows it by status, code and
  // length only.
  bool Secret = false;
  // The tagged response that ended its command.
  bool Final = false;
  // The command was answered as the client wanted (OK; for a continuation: the exchange goes on).
  bool Accepted = false;
};

// Reading a command's responses ended without its tagged response.
struct TImapReadFailure {
  TImapStep Step = IM_Other;
  TImapReadEnd End = IE_Failed;
  std::int32_t ErrorCode = 0;  // the socket's code and text
  std::string ErrorText;
  // The bound that was broken, or the time limit that ran out; the client then ended the
  // session (see TIMAPSend::SessionEnd).
  std::string Limit;
  std::string Partial;  // the start of a response that never ended (at most 256 bytes)
  bool Secret = false;  // during a login: Partial is left empty
};

// What TIMAPSend tells about its own session, in the order it happens (TIMAPSend::Trace). The
// client calls these from its own steps; nothing here reads the wire. Exceptions thrown here
// pass through the client's operation, so an implementation that must not change the run
// catches its own.
class TImapTrace {
 public:
  virtual ~TImapTrace() = default;
  // A command went out (told when its first line did, before any continuation it waits for).
  virtual void CommandSent(const TImapCommand& /*command*/) {}
  // A command of `step` was not sent: a value held CR, LF or NUL, the server lacks what it
  // needs, or the session had ended. `why` is the client's ErrorText.
  virtual void CommandNotSent(TImapStep /*step*/, const std::string& /*why*/) {}
  // A line of a login exchange went out (a SASL response); only its size is told.
  virtual void SecretSent(TImapStep /*step*/, std::size_t /*bytes*/) {}
  virtual void ResponseRead(const TImapTraceResponse& /*response*/) {}
  virtual void ReadFailed(const TImapReadFailure& /*failure*/) {}
  // A bearer-token login was answered with the server's error challenge: its JSON text,
  // decoded from Base64 (it names what the token lacked, never the token).
  virtual void LoginErrorRead(const std::string& /*mechanism*/, const std::string& /*json*/) {}
  // The TLS handshake begins: before the greeting, or after STARTTLS was answered OK.
  virtual void TlsStarting(bool /*fromFirstByte*/) {}
  virtual void TlsUp() {}
  // The handshake failed or was refused; `reason` is the socket's error text.
  virtual void TlsRefused(const std::string& /*reason*/) {}
};

}  // namespace qvx
