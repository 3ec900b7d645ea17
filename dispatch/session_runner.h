#pragma once

#include <string>
#include <vector>

#include "codec/stringlist.h"
#include "diag/report.h"
#include "diag/stage_table.h"
#include "dispatch/zvr_network.h"

namespace qvx {

// The form's fields one session uses.
struct TSessionRequest {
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
  // The message lines DATA sends; SL_Full only (none: an empty message).
  const TStringList* Message = nullptr;
};

// Runs one session with a fresh TSMTPSend as far as `level`:
//   SL_Connect  the TCP connection (through the proxy Configure sets), then closed; nothing sent
//   SL_Tls      TLS from the first byte and the greeting, or the greeting, EHLO and STARTTLS
//               with its handshake; then QUIT. Needs FullSsl or AutoTls
//   SL_Ehlo     OpenSession without credentials (no AUTH), then QUIT
//   SL_Auth     OpenSession with the credentials, which must be accepted, then QUIT
//   SL_Rcpt     OpenSession, MAIL FROM (no SIZE), RCPT TO as the delivery sends them, then
//               C: RSET  S: 2xx   C: QUIT  S: 221
//   SL_Full     the delivery: OpenSession, MAIL FROM (SIZE = the sum of the line lengths + 2
//               each), RCPT TO for each address of To, CC and BCC (SplitRecipients; a refused one
//               ends its field), DATA with the message, QUIT
// MAIL FROM carries SenderAddress(Sender): the bare address of a sender typed with a display
// name. Every address goes out as OutgoingAddress makes it (mime/inline_encoding.h: UTF-8, a
// domain outside ASCII as A-labels). When one is still outside ASCII (its local part), MAIL FROM
// carries SMTPUTF8 (SL_Rcpt and SL_Full); a server that does not offer it gets no MAIL FROM:
// the run ends there with a "MailFrom" line, QUIT sent. Below SL_Auth the credentials stay out
// of the session. report is emptied, then gets one line per event (diag/report.h): a failure
// line with the enhanced status text of the last reply ("Auth" when the session could not be
// opened, or, at SL_Auth, the login was not accepted; "MailFrom", "MailTo", "MailData",
// "Reset", "Logout"; "StartTLS" at SL_Tls when STARTTLS is not offered; "Connect" with the socket's
// error text at SL_Connect), "OK" when the message was accepted or "OK (stopped after <level>, no
// mail sent)" when every step of a probe succeeded, and an error line for an error raised during
// the run (which then ends; nothing is thrown). A reply that broke one of the client's limits ends
// the run after its stage's line (the connection is closed; nothing more is sent).
// options.Configure runs on the client before the session, options.Observer watches it and
// gets the verdict and report at the end. True when every step succeeded.
bool RunSession(const TSessionRequest& request, TStopLevel level, std::vector<TReportLine>& report,
                const TDeliveryOptions& options = {});

}  // namespace qvx
