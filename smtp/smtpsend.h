#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/stringlist.h"
#include "smtp/data_writer.h"
#include "smtp/oauth.h"
#include "smtp/session_trace.h"

namespace qvx {

class TTCPBlockSocket;

// The texts of the client's own refusals that hints tell apart (TSmtpTrace::CommandNotSent):
// credentials held back on a connection without TLS (PlainAuth off), a message larger than the
// server's SIZE (the text goes on with both sizes), a message that could not be made whole.
inline constexpr std::string_view kNoLoginWithoutTlsText =
    "Not logged in: the connection has no TLS, so the credentials were not sent";
inline constexpr std::string_view kOverSizeText = "Not sent: the message is larger than SIZE";
inline constexpr std::string_view kUnmadeMessageText = "The message could not be made whole";

// Common base of the network clients: where to connect, from where, how long to wait for a
// reply line, and the credentials.
class TCorvClient {
 public:
  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "0";
  // Local address bound before connecting; "0.0.0.0" binds nothing.
  std::string IPInterface = "0.0.0.0";
  // Milliseconds allowed for each reply-line read.
  std::int32_t Timeout = 5000;
  std::string UserName;
  std::string Password;
  // An OAuth 2.0 bearer token: when set, the login uses OAUTHBEARER or XOAUTH2 only, with
  // UserName, and never a password mechanism.
  std::string OAuthToken;
};

// The client side of one SMTP conversation over one owned TTCPBlockSocket.
//
// Every operation answers true or false and raises nothing of its own; the last reply read is
// kept in ResultCode, ResultString, FullResult and EnhCode1..3 also after a failure. Connection,
// TLS and I/O failures show as the socket's LastErrorCode and a ResultCode of 0.
//
// Commands never carry outside line breaks: an address, SystemName, UserName or Password holding
// CR, LF or NUL is refused before anything is sent. The operation then fails with ResultCode 0,
// enhanced code 0.0.0 and ResultString (the only line of FullResult) naming the refused value.
//
// A reply that does not arrive whole (see ReadReply) ends the session: the connection is closed
// at once, SessionEnd() says why, and every later command fails unsent (ResultCode 0, enhanced
// code 0.0.0, ResultString saying so) until OpenSession connects anew. The rest of such a reply
// could arrive later and would be read as the next command's.
//
// Construction: Timeout 60000, TargetPort "25", SystemName the local host name, AutoTLS and
// FullSSL off, the socket's ConvertLineEnd on (replies may end in CR LF, LF, CR or LF CR).
//
// The client narrates its session through Trace (commands as they may be shown, secrets by their
// size, each reply with its verdict, the message by its size, the TLS handshake's outcome).
class TSMTPSend : public TCorvClient {
 public:
  TSMTPSend();
  // The same on a socket of the caller's making (a socket class of its own); takes it over.
  explicit TSMTPSend(std::unique_ptr<TTCPBlockSocket> sock);
  // Frees Sock first (closing the connection without any SMTP command), wipes Password and
  // OAuthToken, then
  // frees ESMTPcap and FullResult.
  ~TSMTPSend();
  TSMTPSend(const TSMTPSend&) = delete;
  TSMTPSend& operator=(const TSMTPSend&) = delete;

  // Name sent with EHLO and HELO.
  std::string SystemName;
  // Upgrade with STARTTLS when the server offers it.
  bool AutoTLS = false;
  // TLS from the first byte, before the greeting; STARTTLS is then never tried.
  bool FullSSL = false;
  // Told about each step as it happens; not owned, null = nobody listens.
  TSmtpTrace* Trace = nullptr;
  // An address of the mail that needs SMTPUTF8 (RFC 6531: still outside ASCII with its domain
  // as A-labels); empty: none. While it is set, MAIL FROM carries the SMTPUTF8 parameter when
  // the EHLO reply offered it, and is not sent when it did not (see DeclareSender).
  std::string Utf8Address;
  // Credentials may go to AUTH over a connection without TLS. Off, OpenSession stops before the
  // first AUTH there (ResultCode 0, kNoLoginWithoutTlsText).
  bool PlainAuth = true;
  // Delivery status notifications (RFC 3461), asked for when this is set and the server offers
  // DSN (DsnOffered): MAIL FROM then carries RET=HDRS ENVID=<this, already xtext as
  // DsnEnvelopeId makes it>, each RCPT TO NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;<xtext of
  // the address>. Without DSN offered nothing of it is sent.
  std::string DsnEnvelopeId;

  TTCPBlockSocket& Sock() { return *Sock_; }
  const TTCPBlockSocket& Sock() const { return *Sock_; }
  // Code of the last reply; 0 when none could be read.
  std::int32_t ResultCode() const { return ResultCode_; }
  // Last line of the last reply, without its line end.
  const std::string& ResultString() const { return ResultString_; }
  // Every line of the last reply, in order.
  const TStringList& FullResult() const { return FullResult_; }
  // Capability lines of the last EHLO reply, each from its 5th character on.
  const TStringList& ESMTPcap() const { return ESMTPcap_; }
  bool ESMTP() const { return ESMTP_; }
  bool AuthDone() const { return AuthDone_; }
  bool ESMTPSize() const { return ESMTPSize_; }
  // Limit announced with SIZE; 0 when none or not a number.
  std::int32_t MaxSize() const { return MaxSize_; }
  // The last EHLO reply offered DSN (the keyword alone, or with parameters).
  bool DsnOffered() const;
  std::int32_t EnhCode1() const { return EnhCode1_; }
  std::int32_t EnhCode2() const { return EnhCode2_; }
  std::int32_t EnhCode3() const { return EnhCode3_; }

  // Connect (TLS at once when FullSSL), read the 220 greeting, EHLO (HELO when EHLO is refused),
  // then, for EHLO only: STARTTLS when AutoTLS and offered (and EHLO again), AUTH when UserName,
  // Password or OAuthToken is set (see AuthMechanisms), SIZE noted.
  //   S: 220 greeting            C: EHLO <SystemName>      S: 250-... / 250 ...
  //   C: STARTTLS  S: 220  <TLS handshake>  C: EHLO <SystemName>  S: 250 ...
  // False on no connection, TLS failure, a greeting other than 220, EHLO and HELO refused, a
  // failed STARTTLS, or a reply that ended the session. A refused AUTH does not fail it; it
  // leaves AuthDone false. Sends no QUIT.
  // Credentials never travel in clear when STARTTLS was asked for: with AutoTLS (and not
  // FullSSL), UserName or Password set and STARTTLS not offered after EHLO, it fails before any
  // AUTH, ResultCode 0 and ResultString saying why. Without credentials the session goes on in
  // plain text, and so it does after HELO, which offers no AUTH: no login is tried then,
  // credentials or not (Trace: CommandNotSent for STARTTLS, the session going on).
  bool OpenSession();
  // C: MAIL FROM:<address>[ SIZE=n][ SMTPUTF8]   (MailCommand)   S: 2xx
  // The address goes out unchanged, untrimmed. Refused unsent (ResultCode 0): a size over the
  // limit SIZE announced (TakesSize; kOverSizeText with both sizes), and Utf8Address set with
  // SMTPUTF8 not offered (ResultString SmtpUtf8Refusal(Utf8Address)).
  bool DeclareSender(const std::string& address, std::int32_t size);
  // "MAIL FROM:<address>" and its parameters (SIZE=n only when offered and size > 0, SMTPUTF8
  // when Utf8Address is set), without its line end: the one place the command is made.
  std::string MailCommand(const std::string& address, std::int32_t size) const;
  // False when the server announced a SIZE limit below `size`.
  bool TakesSize(std::int32_t size) const;
  // MAIL FROM for `size` cannot go: TakesSize says no, or Utf8Address needs SMTPUTF8 and the
  // server does not offer it (DeclareSender then refuses it unsent).
  bool SenderRefusedUnsent(std::int32_t size) const;
  // C: RCPT TO:<address>   S: 2xx
  bool AddRecipient(const std::string& address);
  // The EHLO reply offered PIPELINING (the keyword alone, or with parameters).
  bool PipeliningOffered() const;
  // The EHLO reply offered SMTPUTF8.
  bool SmtpUtf8Offered() const;
  // C: DATA  S: 354  C: <lines, dot-stuffed, in sends of about 64 KiB>  C: .  S: 2xx
  // The lines go out as WriteData (smtp/data_writer.h) makes them of the list, its blocks not
  // taken apart, with the socket corked meanwhile. A failed send (a peer that closed or stopped
  // reading, see the socket's NonblockSendTimeout) ends the sending, "." included; the reply is
  // still read. A list that cannot make all its lines (a deferred block's file changed) goes
  // without its "." and the session ends at once (no reply could come; the server discards the
  // message as the connection closes): the message fails unsent, kUnmadeMessageText and
  // lines.ReadFailure().
  bool TransmitData(const TStringList& lines);

  // Told a queued step's outcome: its reply was within the step's codes.
  using TAnswered = std::function<void(bool accepted)>;
  // Steps queued for SendQueued, each as the single operation sends it:
  //   QueueSender     DeclareSender's MAIL FROM           QueueData   C: DATA  S: 354
  //   QueueRecipient  AddRecipient's RCPT TO              QueueReset  ResetTransaction's RSET
  //   QueueMessage    the message after DATA's 354, as TransmitData sends it   S: 2xx
  //   QueueQuit       C: QUIT  S: 221; the connection is closed after it
  // The caller queues what may go before any of the replies is read (RFC 2920 section 3.1):
  // DATA or QUIT only last, the message only first; `lines` must outlive SendQueued.
  void QueueSender(const std::string& address, std::int32_t size, TAnswered answered);
  void QueueRecipient(const std::string& address, TAnswered answered);
  void QueueData(TAnswered answered);
  void QueueReset(TAnswered answered);
  void QueueMessage(const TStringList& lines, TAnswered answered);
  void QueueQuit(TAnswered answered);
  // Sends the queued steps and reads their replies in order; each step's `answered` is told
  // right after its reply was read or its command refused unsent (CR, LF or NUL), so ResultCode,
  // EnhCode1..3 and the rest describe that reply while it runs. Without PIPELINING in the EHLO
  // reply each command goes and waits for its reply in turn, exactly as the single operations.
  // With it the commands go out in one send (Trace: CommandsPipelined), and the ones queued
  // after the message go in the message's last send, behind its final "." (after its reply when
  // it could not go out whole); a refused command splits the send, so the commands before it
  // are answered first. A reply that ends the session (see ReadReply) leaves the steps after it
  // answered false: those sent unread (Trace: RepliesAbandoned), the rest unsent and untold.
  // False when the session ended. The queue is empty afterwards.
  bool SendQueued();
  // C: QUIT  S: 221; the connection is closed whatever the reply.
  bool CloseSession();
  // C: RSET  S: 2xx: the mail transaction so far is dropped, the session stays.
  bool ResetTransaction();

  // The single steps of OpenSession, for a caller that stops part-way (a probe).
  // CloseConnection, BindTo(IPInterface, "0"), ConnectTo, TCP_NODELAY on, the TLS handshake
  // when FullSSL (bounded like UpgradeToTls's). True when the socket's LastErrorCode is 0; the
  // next ReadReply is then the greeting.
  bool ConnectServer();
  // C: EHLO <SystemName> / C: HELO <SystemName>; true when the reply code is 250..259. A
  // successful EHLO fills ESMTPcap from its reply.
  bool SendEhlo();
  bool SendHelo();
  // C: STARTTLS  S: 220  <client handshake>. False when not offered (ESMTPcap), refused or the
  // handshake fails. Without a ConnectionTimeout of the socket's own the handshake is bounded by
  // Timeout, so a server that goes silent after its 220 cannot hold it.
  bool UpgradeToTls();

  // Reads one reply: lines while a line has "-" at position 4 (1-based) and the socket reports
  // no error. Sets FullResult, ResultString, ResultCode (first three characters of the first
  // line as a number, else 0) and the enhanced code of the first line. Returns ResultCode.
  // A hostile reply is bounded: a line over 64 KiB (socket code 10055), more than 1000 lines
  // (10040) or a reply not complete within 5 x Timeout of the start of its read (10060) ends it,
  // and so does a reply the socket's run limit cut short (after that limit no command goes out).
  // So does a wait of Timeout without a byte, a close or any other failure of the read. Each of
  // them leaves ResultCode 0 and enhanced code 0.0.0, whatever its first line said, and ends the
  // session (see the class comment).
  std::int32_t ReadReply();
  // Empty while the session may go on; after a reply that did not arrive whole, why: a limit it
  // broke ("a reply line longer than 65536 bytes", "a reply of more than 1000 lines", "a reply
  // not complete within N ms"), or "a reply that did not come within N ms", "a reply cut off by
  // the server's close", "a reply that could not be read (...)".
  const std::string& SessionEnd() const { return SessionEnd_; }
  // First capability line beginning with keyword (ASCII case-insensitive), as received; empty
  // when none does.
  std::string FindCapability(const std::string& keyword) const;
  // The text of EnhCode1..3 (see EnhancedStatusText in smtp/status_text.h).
  std::string EnhancedStatusText() const;
  // EnhCode1..3 := ParseEnhancedCode(line) (smtp/reply_parse.h).
  void ParseEnhancedStatus(const std::string& line);

  // SASL exchanges; each returns true when the server answered 235 and stops, sending nothing
  // more, at the first unexpected code.
  //   C: AUTH CRAM-MD5  S: 334 <b64 challenge>  C: b64(UserName " " hex(HMAC-MD5(challenge,
  //   Password)))  S: 235
  bool AuthenticateCramMd5();
  //   C: AUTH PLAIN b64(NUL UserName NUL Password)   S: 235        (RFC 4616, empty authzid)
  bool AuthenticatePlain();
  //   C: AUTH LOGIN  S: 334  C: b64(UserName)  S: 334  C: b64(Password)  S: 235
  bool AuthenticateLogin();
  // Bearer token logins (RFC 7628 and its older kin), initial response on the AUTH line:
  //   C: AUTH OAUTHBEARER b64(OAuthBearerResponse(UserName, TargetHost, TargetPort, token))
  //   S: 235                                       accepted, or
  //   S: 334 b64(JSON error)  C: AQ== (b64 of ^A)  S: 535 ...   the error challenge
  // XOAUTH2 is the same with XOAuth2Response and an empty line as the dummy response. The
  // decoded error is told to the Trace and kept (OAuthError). A token that does not fit the
  // exchange (TokenFitsExchange) is refused before anything is sent.
  bool AuthenticateOAuthBearer();
  bool AuthenticateXOAuth2();
  // The error challenge of the last bearer-token login; Valid false when none came.
  const TOAuthError& OAuthError() const { return OAuthError_; }

 private:
  // The codes a step takes as its answer; Final false: the exchange goes on after it (334).
  struct TReplyRule {
    std::int32_t Low;
    std::int32_t High;
    bool Final = true;
    // A code also taken, as a prompt the exchange answers with one more line (the error
    // challenge of a token login); the step still answers false for it. 0: none.
    std::int32_t Prompt = 0;
  };
  // False, the login refused unsent (see NotSent), when UserName or Password holds CR, LF or NUL;
  // TokenUsable the same for a token login (UserName, and OAuthToken by TokenFitsExchange).
  bool CredentialsUsable();
  bool TokenUsable();
  bool AuthenticateWithToken(const char* mechanism, const std::string& response,
                             const std::string& dummy);
  // One command line of `stage`: refuses (see class comment) when `command` holds CR, LF or NUL
  // or the session has ended, else sends command + CR LF and reads the reply. `what` names the
  // refused value in ResultString; `shown` is the line as the trace shows it (empty: the command
  // itself). True when the reply code is within `rule`.
  bool Ask(TStageKind stage, const std::string& command, const char* what, TReplyRule rule,
           const std::string& shown = {}, const std::string& mechanism = {});
  // C: <prefix><secret>  S: reply: a secret line of an AUTH exchange (`shown` the line as the
  // trace shows it; empty: traced by its size only). `secret` and the line sent are wiped
  // afterwards. The secret holds Base64 only, so it needs no line-break check.
  bool AskSecret(std::string_view prefix, std::string& secret, TReplyRule rule,
                 const std::string& shown = {}, const std::string& mechanism = {});
  // The next reply read answers `stage` and is judged by `rule`.
  void Expect(TStageKind stage, TReplyRule rule);
  void Refuse(TStageKind stage, const char* what);
  // Fails the operation without sending: ResultCode 0, enhanced code 0.0.0, `why` as the only
  // line of the reply; the trace is told.
  void NotSent(TStageKind stage, std::string why);
  // After EndSession: NotSent and true.
  bool SessionOver(TStageKind stage);
  void EndSession(std::string why);
  void TellReply(TReplyEnd end, const std::string& limit);
  // StartTlsClient, bounded by Timeout while the socket's ConnectionTimeout is 0, and traced.
  bool StartTls(bool fromFirstByte);
  void FillCapabilities();
  // "RCPT TO:<address>" with its parameters, without its line end.
  std::string RcptCommand(const std::string& address) const;
  // The parameters after MAIL FROM:<...> (stage SK_Mail: SIZE when offered and size > 0,
  // SMTPUTF8 for a Utf8Address, the DSN ones when asked and offered) or after RCPT TO:<address>
  // (SK_Rcpt: the DSN ones), each with a space before it.
  std::string EnvelopeParameters(TStageKind stage, std::int32_t size,
                                 const std::string& address) const;
  // The message after 354, corked, in WriteData's sends, `after` (commands that go with it)
  // behind the final "." in the last of them; traces the progress, not the message itself.
  TDataWritten WriteMessage(const TStringList& lines, std::string_view after);
  // A message the list could not make whole (written.Unmade) went without its final ".": the
  // session ends at once, since no reply can come (kUnmadeMessageText, lines.ReadFailure()).
  bool EndedUnmade(const TDataWritten& written, const TStringList& lines);

  // A step of SendQueued: a command line, or the message (Message set, Command empty).
  struct TQueued {
    TStageKind Stage;
    std::string Command;
    const char* What;  // names the refused value
    TReplyRule Rule;
    const TStringList* Message;
    TAnswered Answered;
  };
  void Queue(TStageKind stage, std::string command, const char* what, TReplyRule rule,
             TAnswered answered, const TStringList* message = nullptr);

  std::unique_ptr<TTCPBlockSocket> Sock_;
  std::int32_t ResultCode_ = 0;
  std::string ResultString_;
  TStringList FullResult_;
  TStringList ESMTPcap_;
  bool ESMTP_ = false;
  bool AuthDone_ = false;
  bool ESMTPSize_ = false;
  std::int32_t MaxSize_ = 0;
  std::int32_t EnhCode1_ = 0;
  std::int32_t EnhCode2_ = 0;
  std::int32_t EnhCode3_ = 0;
  TStageKind expectedStage_ = SK_Other;
  TReplyRule expectedRule_{200, 299};
  TReplyEnd lastReplyEnd_ = RE_Complete;  // how the read of the last reply ended
  std::string SessionEnd_;
  TOAuthError OAuthError_;
  std::vector<TQueued> queue_;
};

// The login mechanisms the client speaks, in the order it tries them: the bearer-token ones
// when a token is given (the first offered only), else the password ones, each offered one
// until one is accepted or a refusal ends the login (LoginGoesOn).
struct TAuthMechanism {
  const char* Name;  // as in the AUTH capability
  bool TakesToken;
  // Offered only where the AUTH line holds it as a word of its own; else anywhere in the line.
  bool WholeWord;
  // A challenge-response mechanism: the server checks it against a secret it must keep in a
  // form of its own, so "invalid credentials" may only mean it cannot check this mechanism.
  bool ChallengeResponse;
  bool (TSMTPSend::*Run)();
};
std::span<const TAuthMechanism> AuthMechanisms();
// Whether the login goes on with the next offered mechanism after `mechanism` was refused with
// `code` and the enhanced code class.subject.detail (0.0.0: none). It does after a refusal that
// concerns the mechanism (504 5.5.4 not supported, 534 5.7.9 too weak, 538 5.7.11 encryption
// required, any other 5xx without an enhanced code but 535), and after credentials called
// invalid (535, or 5.7.8 with any code) by a challenge-response mechanism, for one more
// attempt: once the credentials were called invalid (`calledInvalid`, by an earlier mechanism)
// every refusal ends the login. It ends after credentials called invalid by any other mechanism
// and after any other refusal (a temporary one included): a server that counts failed logins
// must not see a wrong password once for each mechanism it offers.
bool LoginGoesOn(const TAuthMechanism& mechanism, std::int32_t code, std::int32_t enh1,
                 std::int32_t enh2, std::int32_t enh3, bool calledInvalid);
// The reply calls the credentials invalid: 535, or 5.7.8 with any code.
bool CredentialsCalledInvalid(std::int32_t code, std::int32_t enh2, std::int32_t enh3);
// "OAUTHBEARER, XOAUTH2" or "CRAM-MD5, PLAIN, LOGIN".
std::string AuthMechanismNames(bool token);

// Why MAIL FROM was not sent for a mail with `address`, which needs SMTPUTF8 the server does not
// offer; and that address read back from such a text (empty for any other text).
std::string SmtpUtf8Refusal(const std::string& address);
std::string SmtpUtf8RefusedAddress(const std::string& why);
// An EHLO capability line offers `keyword` (ASCII case-insensitive): the keyword alone, or
// followed by a space and its parameters.
bool CapabilityLineOffers(std::string_view line, std::string_view keyword);

// xtext (RFC 3461 section 4): "+", "=", and bytes outside "!".."~" as "+XX" (upper-case hex).
std::string XtextEncoded(std::string_view text);
// The ENVID of a mail: its Message-ID without angle brackets, xtext-encoded and cut to at most
// 100 characters (never inside a "+XX").
std::string DsnEnvelopeIdFor(std::string_view messageId);

}  // namespace qvx
