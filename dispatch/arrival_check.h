#pragma once

// The checks after an accepted test mail: looking for it in the recipient's mailbox over IMAP,
// and for its delivery report in the sender's, each in a session of its own (imap/).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "diag/arrival.h"
#include "imap/mailbox_url.h"

namespace qvx {

class TIMAPSend;
class TDeliveryObserver;

struct TMailboxRequest {
  TMailboxUrl Url;
  // The login: the URL's user when it names one, else UserName. With a token (and no
  // password) AUTHENTICATE OAUTHBEARER or XOAUTH2, else LOGIN or AUTHENTICATE PLAIN.
  std::string UserName;
  const std::string* Password = nullptr;  // not owned; null or empty: none
  const std::string* OAuthToken = nullptr;
  // The mail to find: by its Message-ID (angle brackets included), or, when EnvelopeId is set,
  // its delivery report.
  std::string MessageId;
  std::string EnvelopeId;
  // When the server accepted the mail (the reply to its DATA) and how long after that the mail
  // may take to show; the search ends then.
  std::chrono::steady_clock::time_point Accepted;
  std::int64_t TimeoutMs = 120000;
  std::int32_t PollMs = 2000;
  bool Keep = false;        // leave what was found in the mailbox
  bool PlainLogin = false;  // imap:// without STARTTLS offered: log in all the same
  // The client's socket and TLS settings (proxy, time-outs, CA file, verification); called
  // after host, port, credentials and the TLS mode are set.
  std::function<void(TIMAPSend&)> Configure;
  // The origin of the session record's times (the SMTP run's start).
  std::chrono::steady_clock::time_point Origin;
};

// One session: connect (TLS from the first byte for imaps://, STARTTLS for imap://), log in,
// FindMessage in the URL's folder (modified UTF-7) and the junk folder, read the header (the
// whole report), delete it unless Keep, LOGOUT. Never throws.
TMailboxCheck CheckMailbox(const TMailboxRequest& request);

// When the server accepted the mail: the end of the reply to its DATA as the observer saw it;
// now when it has no such record.
std::chrono::steady_clock::time_point AcceptedAt(const TDeliveryObserver& observer);

}  // namespace qvx
