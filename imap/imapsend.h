#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/command_text.h"
#include "imap/imap_trace.h"
#include "imap/response_parse.h"
#include "imap/response_reader.h"

namespace qvx {

class TTCPBlockSocket;

// The client side of one IMAP4rev1 session (RFC 3501) over one owned TTCPBlockSocket: what is
// needed to find a delivered mail again, read its header and delete it.
//
// Every operation answers true or false and raises nothing of its own. After a failure
// ErrorText says why, made safe for a terminal and free of any secret (a login's refusal is
// told by its status and code, not its text); LastTagged keeps the command's tagged response.
// Connection, TLS and I/O failures also show as the socket's LastErrorCode.
//
// Socket settings (proxies, ConnectionTimeout, NonblockSendTimeout, the TLS layer's CA file,
// SNIHost, VerifyCert, client certificate) are made on Sock() before OpenSession, as for
// TSMTPSend.
//
// Bounds: every wait for the server ends after Timeout without a byte; all the responses of one
// command must arrive within 5 x Timeout (IDLE: its time plus that); the reader's Limits bound
// lines, literals, responses and their count. A command whose tagged response does not arrive
// whole (silence, the time limit, a broken bound, a closed connection), or a response out of
// step with the command, ends the session: the connection is closed, SessionEnd() says why,
// and every later command fails unsent until OpenSession connects anew.
//
// Commands never carry outside line breaks: a string holding CR, LF or NUL is refused before
// anything is sent (TImapCommandLine). Strings go out as atoms, quoted strings or literals as
// they need; literals are "{n+}" when the server offers LITERAL+, else sent after the server's
// continuation request.
//
// The client narrates its session through Trace: each command as it may be shown (the LOGIN
// and AUTHENTICATE lines masked, literals by their size), secret lines by their size, each
// response with its verdict (during a login by status, code and length only), how a read ended
// and the TLS handshake's outcome.
class TIMAPSend {
 public:
  TIMAPSend();
  // The same on a socket of the caller's making; takes it over.
  explicit TIMAPSend(std::unique_ptr<TTCPBlockSocket> sock);
  // Frees the socket first (closing the connection without LOGOUT), then wipes Password and
  // OAuthToken.
  ~TIMAPSend();
  TIMAPSend(const TIMAPSend&) = delete;
  TIMAPSend& operator=(const TIMAPSend&) = delete;

  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "143";
  // Local address bound before connecting; "0.0.0.0" binds nothing.
  std::string IPInterface = "0.0.0.0";
  // Milliseconds of silence any wait for the server may last.
  std::int32_t Timeout = 60000;
  std::string UserName;
  std::string Password;
  // An OAuth 2.0 bearer token: when set, the login is AUTHENTICATE OAUTHBEARER or XOAUTH2
  // with UserName, never a password one.
  std::string OAuthToken;
  // Upgrade with STARTTLS when offered. With credentials and no STARTTLS offered, OpenSession
  // fails before the login, unless PlainLogin.
  bool AutoTLS = false;
  // Log in over a connection without TLS when STARTTLS was asked for and is not offered.
  bool PlainLogin = false;
  // TLS from the first byte, before the greeting (port 993); STARTTLS is then never tried.
  bool FullSSL = false;
  // Told about each step as it happens; not owned, null = nobody listens.
  TImapTrace* Trace = nullptr;
  // The reader's bounds; take effect at the next connection.
  TImapLimits Limits;

  TTCPBlockSocket& Sock() { return *Sock_; }
  const TTCPBlockSocket& Sock() const { return *Sock_; }

  // The capabilities last announced (upper-cased): from the greeting's code, CAPABILITY, or a
  // tagged response's [CAPABILITY] code; cleared by STARTTLS (RFC 3501 section 6.2.1).
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  // `name` (ASCII case-insensitive, whole word: "IDLE", "AUTH=PLAIN") is among them.
  bool HasCapability(std::string_view name) const;
  bool LoggedIn() const { return loggedIn_; }
  bool TlsActive() const;
  // The tagged response of the last command (Kind IK_Unknown when none arrived).
  const TImapResponse& LastTagged() const { return lastTagged_; }
  const std::string& ErrorText() const { return errorText_; }
  // Empty while the session may go on; else why it ended ("a response line longer than 65536
  // bytes", "no response within 5000 ms", "the server closed the connection").
  const std::string& SessionEnd() const { return sessionEnd_; }
  // The text of the server's untagged BYE, when one came.
  const std::string& ByeText() const { return byeText_; }

  // The error challenge of the last bearer-token login, decoded from Base64 (a JSON object
  // naming what the token lacked); empty when none came.
  const std::string& LoginErrorJson() const { return loginErrorJson_; }

  // The selected mailbox (empty when none) and what SELECT or EXAMINE told of it.
  const std::string& Selected() const { return selected_; }
  bool SelectedReadOnly() const { return readOnly_; }
  std::uint32_t Exists() const { return exists_; }
  std::uint32_t UidValidity() const { return uidValidity_; }
  std::uint32_t UidNext() const { return uidNext_; }

  // Connect (TLS at once when FullSSL), read the greeting, learn the capabilities (CAPABILITY
  // when the greeting had none), STARTTLS when AutoTLS and offered (then CAPABILITY again), and
  // log in (Login) when credentials are set and the greeting was no PREAUTH.
  //   S: * OK [CAPABILITY IMAP4rev1 STARTTLS ...] ready
  //   C: A0001 STARTTLS  S: A0001 OK  <TLS handshake>  C: A0002 CAPABILITY ...
  // False on no connection, TLS failure, a greeting other than OK or PREAUTH, a failed STARTTLS
  // or a failed login. Without credentials it ends connected but not logged in.
  bool OpenSession();
  // CloseConnection, BindTo(IPInterface, "0"), ConnectTo, the TLS handshake when FullSSL (bounded
  // by Timeout while the socket has no ConnectionTimeout). The session's state starts afresh.
  bool ConnectServer();
  // S: * OK ... | * PREAUTH ... (logged in already) | * BYE ... (refused: false).
  bool ReadGreeting();
  // C: A0001 CAPABILITY  S: * CAPABILITY ...  S: A0001 OK
  bool RequestCapabilities();
  // C: A0001 STARTTLS  S: A0001 OK  <client handshake>, then CAPABILITY. False when not offered,
  // refused, or when bytes followed the OK before the handshake (they were not protected by it:
  // the handshake is refused and the session ended).
  bool UpgradeToTls();
  // The first login row (LoginMechanisms) the server offers, once: with a token OAUTHBEARER,
  // else XOAUTH2; with a password AUTHENTICATE PLAIN, else LOGIN unless LOGINDISABLED. After
  // each of the login commands below the capabilities are renewed (from the OK's code, else
  // CAPABILITY).
  bool Login();
  //   C: A0001 LOGIN <user> <password>   (each an atom, quoted string or literal)
  bool LoginPlainText();
  //   C: A0001 AUTHENTICATE PLAIN <b64>             (SASL-IR, RFC 4959)   S: A0001 OK
  //   C: A0001 AUTHENTICATE PLAIN  S: +  C: <b64>                        S: A0001 OK
  bool AuthenticatePlain();
  // The same with the bearer-token messages; a refused token comes back as the error
  // challenge "+ <b64 JSON>" (told to the Trace, LoginErrorRead), answered with the dummy
  // response (OAUTHBEARER: b64 of ^A; XOAUTH2: an empty line) before the tagged NO.
  bool AuthenticateOAuthBearer();
  bool AuthenticateXOAuth2();

  // C: A0001 LIST <reference> <pattern> [RETURN (SPECIAL-USE)]   (RFC 6154 with `specialUse`)
  // S: * LIST (\HasNoChildren \Junk) "/" Junk ...   S: A0001 OK
  bool ListMailboxes(std::string_view reference, std::string_view pattern, bool specialUse,
                     std::vector<TImapListEntry>& mailboxes);
  // C: A0001 SELECT <mailbox> (EXAMINE with `readOnly`); fills Exists, UidValidity, UidNext.
  // A failed one leaves no mailbox selected (RFC 3501 section 6.3.1).
  bool SelectMailbox(std::string_view mailbox, bool readOnly);
  // C: A0001 UID SEARCH [CHARSET UTF-8] HEADER <field> <value>   S: * SEARCH 4 9
  // (CHARSET only for a value with 8-bit bytes). The UIDs in the order the server gave them.
  bool SearchHeader(std::string_view field, std::string_view value,
                    std::vector<std::uint32_t>& uids);
  // C: A0001 UID SEARCH [CHARSET UTF-8] BODY <value>: the text anywhere in the body.
  bool SearchBody(std::string_view value, std::vector<std::uint32_t>& uids);
  // C: A0001 UID FETCH <uid> (UID FLAGS BODY.PEEK[HEADER])
  // S: * 3 FETCH (UID <uid> FLAGS (...) BODY[HEADER] {n} ...)
  // The header without setting \Seen. False when no FETCH for that UID with a header came.
  bool FetchHeader(std::uint32_t uid, TImapFetch& fetch);
  // C: A0001 UID FETCH <uid> (UID FLAGS BODY.PEEK[]): the whole message, unseen; within
  // Limits.MaxLiteral. False when no FETCH for that UID with the message came.
  bool FetchMessage(std::uint32_t uid, TImapFetch& fetch);
  // C: A0001 UID STORE <uid> +FLAGS (<flags>)   (`flags` space-separated: "\Deleted")
  bool AddFlags(std::uint32_t uid, std::string_view flags);
  // C: A0001 UID EXPUNGE <uid>   (RFC 4315); refused unsent without UIDPLUS, since a plain
  // EXPUNGE would also remove whatever else the user had marked \Deleted.
  bool ExpungeUid(std::uint32_t uid);
  // C: A0001 IDLE  S: + idling  (S: * 5 EXISTS ...)  C: DONE  S: A0001 OK   (RFC 2177)
  // Waits up to `ms` on the selected mailbox and ends early when a message arrives (EXISTS
  // above the count before): `newMail` then. Refused unsent without IDLE
  // or a selected mailbox.
  bool Idle(std::int32_t ms, bool& newMail);
  // C: A0001 LOGOUT  S: * BYE ...  S: A0001 OK; the connection is closed whatever came.
  bool Logout();

 private:
  // What one command does with the responses besides the tagged one.
  struct THooks {
    std::function<void(const TImapResponse&)> Untagged;
    // A continuation request after the whole command went out; false ends the command (the
    // hook has ended the session or recorded why).
    std::function<bool(const TImapResponse&)> Continue;
    std::int32_t ExtraMs = 0;  // added to the command's time limit (IDLE)
    std::string Mechanism;     // AUTHENTICATE's, for the trace
  };

  // Sends `line` (waiting for continuation requests between its synchronizing literals),
  // then reads until its tagged response. True for OK; a refusal sets ErrorText from it.
  bool Run(TImapStep step, TImapCommandLine& line, THooks hooks);
  bool Run(TImapStep step, TImapCommandLine& line);
  bool Search(std::initializer_list<std::string_view> key, std::string_view value,
              std::vector<std::uint32_t>& uids);
  bool Fetch(std::uint32_t uid, bool whole, TImapFetch& fetch);
  // Reads, parses and traces the next response; IE_Complete or how reading ended. `quiet`:
  // silence is no failure (an IDLE waiting); any other end fails the command (ReadFailed).
  TImapReadEnd NextResponse(TImapStep step, TImapResponse& response, std::int32_t waitMs,
                            bool quiet = false);
  // State an untagged response changes (capabilities, counts, the BYE text).
  void Absorb(const TImapResponse& response);
  // A response that ends the running command: ours (true) or out of step (session ended).
  bool IsOurs(const TImapResponse& response, TImapStep step);
  // One line of a command or exchange: `bytes` + CR LF; the copy is wiped when `secret`.
  bool SendLine(TImapStep step, std::string_view bytes, bool secret);
  bool RefuseValue(TImapStep step, const char* what);
  void NotSent(TImapStep step, std::string why);
  bool SessionOver(TImapStep step);
  void EndSession(std::string why);
  void FailRead(TImapStep step, TImapReadEnd end, bool secret);
  bool StartTls(bool fromFirstByte);
  std::string NextTag();
  bool Refused(const TImapResponse& tagged, std::string_view verb, TImapStep step);
  // AUTHENTICATE <mechanism> with `message` as its initial response (b64); `dummy` answers an
  // error challenge (token mechanisms), empty `dummy` with `tokenMechanism` false cancels.
  bool Authenticate(const char* mechanism, std::string& message, bool tokenMechanism,
                    const std::string& dummy);
  bool TokenUsable();
  // After a login command: logged in when `accepted`, the capabilities renewed.
  bool LoggedInNow(bool accepted);

  std::unique_ptr<TTCPBlockSocket> Sock_;
  TImapResponseReader reader_;
  std::vector<std::string> capabilities_;
  bool loggedIn_ = false;
  TImapResponse lastTagged_;
  std::string errorText_;
  std::string sessionEnd_;
  std::string byeText_;
  std::string loginErrorJson_;
  std::string selected_;
  bool readOnly_ = false;
  std::uint32_t exists_ = 0;
  std::uint32_t uidValidity_ = 0;
  std::uint32_t uidNext_ = 0;
  std::uint32_t tagCounter_ = 0;
  std::string runningTag_;  // the tag of the command whose responses are being read
  // The tagged response a Continue hook read itself; Run takes it as the command's end.
  std::optional<TImapResponse> earlyFinal_;
};

// The login rows, in the order tried: the token ones when OAuthToken is set, else the password
// ones; the first the server offers is used (once: a refused password is not offered again to
// another mechanism).
struct TImapLoginRow {
  const char* Name;        // "OAUTHBEARER", "PLAIN", "LOGIN"
  const char* Capability;  // what offers it: "AUTH=PLAIN"; the LOGIN command: "" (offered
                           // unless LOGINDISABLED)
  bool TakesToken;
  bool (TIMAPSend::*Run)();
};
std::span<const TImapLoginRow> LoginMechanisms();

}  // namespace qvx
