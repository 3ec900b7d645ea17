#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/stringlist.h"

namespace qvx {

class TSMTPSend;
class TDeliveryObserver;

// What a caller may add to one delivery run beyond the form's fields.
struct TDeliveryOptions {
  // Called once with the run's TSMTPSend after host, port, credentials and the two TLS flags are
  // set and before the session opens: the place for socket settings such as a proxy
  // (smtp.Sock().SocksIP ...). Unset = skipped.
  std::function<void(TSMTPSend&)> Configure;
  // Watches the run (diag/observer.h): attached after Configure, detached before the client
  // goes, told the verdict and report at the end; it changes nothing the run does. Not owned;
  // null = none.
  TDeliveryObserver* Observer = nullptr;
  // An OAuth 2.0 bearer token to log in with instead of the password (TCorvClient::OAuthToken),
  // from the level that logs in on. Not owned (the caller wipes it); null or empty = none.
  const std::string* OAuthToken = nullptr;
  // SendTestMail only. The run is one no person watches (a monitoring check, a scheduler's
  // batch): the mail says "Auto-Submitted: auto-generated", so vacation responders keep quiet.
  bool AutoSubmitted = false;
  // The name Configure gives the client for EHLO, when it gives one: the Message-ID's domain
  // when the sender has none (MessageIdDomain).
  std::string EhloName;
  // The mail's Message-ID without angle brackets; empty: SendTestMail makes a new one.
  std::string MessageId;
  // SendTestMail only. Further header lines ("Name: value", ASCII names; a value with other
  // characters goes out as encoded words), after the mail's own and before Auto-Submitted. A
  // caller refuses names the mail sets itself (TestMailSetsField).
  std::vector<std::string> ExtraHeaders;
  // SendTestMail only. Files attached after the given attachments, each read while the mail
  // goes out (TMimeMess::AddStreamedFilePart).
  std::vector<std::string> AttachFiles;
  // The delivery itself: ask for delivery status notifications with an ENVID made of MessageId
  // (TSMTPSend::DsnEnvelopeId), when the server offers DSN.
  bool AskDsn = false;
};

// Whether the test mail's header (or its root part's) has a field of this name, in any case:
// From, To, CC, Subject, Date, MIME-Version, X-mailer, Message-ID, Auto-Submitted, the Content-
// fields, and Bcc, which it never carries.
bool TestMailSetsField(std::string_view name);

// An attachment given by its bytes, under a file name: a file as it goes out when that differs
// from the file on disk.
struct TMailAttachment {
  std::string Name;
  std::string Bytes;
};

// The test-mail dispatch: two class-level operations, no instances.
class ZVR_Email {
 public:
  ZVR_Email() = delete;

  // Composes the test message (From = sender, X-Mailer = sender, To = to, CC = cc, Subject,
  // Date = now; multipart/mixed holding multipart/alternative with one quoted-printable text part
  // of bodyLines, then one Base64 file part per attachment path) and hands it to DeliverMessage.
  // bcc reaches the envelope only. resultText is emptied first, then filled by DeliverMessage.
  // Errors while composing (an attachment that cannot be opened) leave this function uncaught;
  // nothing is sent then and resultText stays empty. options go on to DeliverMessage.
  // The header also holds Message-ID (options.MessageId, else NewMessageId of MessageIdDomain
  // of sender and options.EhloName) and, with options.AutoSubmitted, "Auto-Submitted:
  // auto-generated" as its last line.
  static bool SendTestMail(const std::string& host, const std::string& port,
                           const std::string& userName, const std::string& password, bool autoTls,
                           bool fullSsl, const std::string& sender, const std::string& to,
                           const std::string& cc, const std::string& bcc,
                           const std::string& subject, const TStringList& bodyLines,
                           const TStringList& attachmentPaths, std::string& resultText,
                           const TDeliveryOptions& options = {});
  // The same with the attachments given by their bytes (each as AddStreamPart attaches it).
  static bool SendTestMail(const std::string& host, const std::string& port,
                           const std::string& userName, const std::string& password, bool autoTls,
                           bool fullSsl, const std::string& sender, const std::string& to,
                           const std::string& cc, const std::string& bcc,
                           const std::string& subject, const TStringList& bodyLines,
                           const std::vector<TMailAttachment>& attachments, std::string& resultText,
                           const TDeliveryOptions& options = {});

  // One SMTP delivery with a fresh TSMTPSend: OpenSession, MAIL FROM (SenderAddress of sender,
  // SIZE = sum of line lengths + 2 each), RCPT TO for each ";"-separated address of to, cc and
  // bcc (in that order; quotes and apostrophes removed, each item reduced to its bare address),
  // DATA with messageLines, QUIT. resultText is emptied, then each event appends one line, each
  // starting with CR LF:
  //   "SMTP ERROR: Auth:"     + status text   OpenSession failed (the run ends, no QUIT)
  //   "SMTP ERROR: MailFrom:" + status text   the sender was refused (the run goes on)
  //   "SMTP ERROR: MailTo:"   + status text   a recipient was refused (rest of that list skipped)
  //   "SMTP ERROR: MailData:" + status text   DATA or the data was refused
  //   "OK"                                    the data was accepted
  //   "SMTP ERROR: Logout:"   + status text   QUIT not answered with 221
  //   "Chyba - " + error class name + " - " + message   an error was raised (the run ends)
  // The status text is the enhanced status text of the last reply. A reply that broke one of the
  // client's limits ends the run after its stage's line (the connection is closed; nothing more
  // is sent). Returns true only when every step succeeded. Nothing is thrown out of it (an error
  // raised by options.Configure is reported as a "Chyba - " line too).
  static bool DeliverMessage(const std::string& host, const std::string& port,
                             const std::string& userName, const std::string& password, bool autoTls,
                             bool fullSsl, const std::string& sender, const std::string& to,
                             const std::string& cc, const std::string& bcc,
                             const TStringList& messageLines, std::string& resultText,
                             const TDeliveryOptions& options = {});
};

}  // namespace qvx
