#pragma once

#include <string>
#include <string_view>

#include "dispatch/zvr_network.h"

namespace qvx {

// How far a probe goes; it never sends a mail.
enum TProbeLevel { PL_Connect, PL_Tls, PL_Ehlo, PL_Auth, PL_Rcpt };

// "connect", "tls", "ehlo", "auth", "rcpt" into `level`; false for anything else.
bool ParseProbeLevel(std::string_view text, TProbeLevel& level);
const char* ProbeLevelName(TProbeLevel level);

// The form's fields a probe uses.
struct TProbeRequest {
  std::string Host;
  std::string Port;
  std::string UserName;
  std::string Password;
  bool AutoTls = false;
  bool FullSsl = false;
  std::string Sender;
  std::string To;
  std::string CC;
  std::string BCC;
};

// Runs a session with a fresh TSMTPSend up to `level` and ends it without a mail:
//   connect  the TCP connection (through the proxy Configure sets), then closed; nothing sent
//   tls      connect, TLS from the first byte and the greeting, or the greeting, EHLO and
//            STARTTLS with its handshake; then QUIT. Needs FullSsl or AutoTls.
//   ehlo     OpenSession without credentials (no AUTH), then QUIT
//   auth     OpenSession with the credentials, which must be accepted, then QUIT
//   rcpt     OpenSession, MAIL FROM (no SIZE), RCPT TO as DeliverMessage sends them, then
//            C: RSET  S: 2xx   C: QUIT  S: 221
// report is emptied, then gets lines as DeliverMessage writes them (each after CR LF):
// "SMTP ERROR: Auth:" + status text when the session could not be opened (or, at auth, the
// login was not accepted), "SMTP ERROR: MailFrom:", "SMTP ERROR: MailTo:", "SMTP ERROR: Reset:",
// "SMTP ERROR: Logout:" likewise; "SMTP ERROR: StartTLS: not offered by the server" at tls;
// "SMTP ERROR: Connect:" + the socket's error text at connect; "OK (stopped after <level>, no
// mail sent)" when every step up to the level succeeded; "Chyba - ..." for an error raised.
// options.Configure and options.Observer apply as in DeliverMessage. Returns true when every
// step succeeded.
bool ProbeSession(const TProbeRequest& request, TProbeLevel level, std::string& report,
                  const TDeliveryOptions& options = {});

}  // namespace qvx
