#pragma once

#include <string>
#include <vector>

#include "diag/arrival.h"
#include "diag/observer.h"

namespace qvx {

// How the caller's user does what a hint advises: the command line names its options, the
// window its check boxes. Each is a phrase that fits after "to" or at the start of a clause
// ("use --tls", "tick \"FullSSL\"").
struct THintActions {
  std::string TlsFromFirstByte;  // switch to TLS from the first byte
  std::string StartTlsInstead;   // switch from TLS from the first byte to STARTTLS
  std::string StartTls;          // switch STARTTLS on
  std::string TrustAuthority;    // trust the certificate authority of the server's certificate
  std::string EhloName;          // send a full host name in EHLO (a sentence of its own)
  std::string ClientCertificate = {};  // show a client certificate the server trusts
  // The checks after the session (the cli's only, so the others need not name them): name the
  // mailbox's own user and password; wait longer for the mail.
  std::string MailboxLogin = "name the mailbox's own user and password";
  std::string ArrivalWait = "wait longer";
};

// The hints for a watched run, read from the state it ended in: the stage records with their
// replies, the capabilities after TLS, the TLS verdict and the certificate. Each rule is a row
// keyed by the stages whose records it reads; a hint is given once however many records match.
// With `arrival`, the rules about the checks after the session read it too.
std::vector<std::string> BuildHints(const TDeliveryObserver& run, const THintActions& actions,
                                    const TArrivalRun* arrival = nullptr);

}  // namespace qvx
