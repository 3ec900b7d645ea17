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
  std::string PlainAuth = {};  // send the credentials over a connection without TLS after all
  std::string RunLimit = {};   // what sets the whole run's time limit ("--max-time"); or none
  // The checks after the session (the cli's only, so the others need not name them): name the
  // mailbox's own user and password; wait longer for the mail.
  std::string MailboxLogin = "name the mailbox's own user and password";
  std::string ArrivalWait = "wait longer";
};

// The hints for a watched run, read from the state it ended in: the stage records with their
// replies, the capabilities after TLS, the TLS verdict and the certificate. Each rule is a row
// keyed by the stages whose records it reads; a hint is given once however many records match.
// A run its time limit ended (TStageRecord::RunLimit) was cut short by this side: its first hint
// says where, and the rules read only the records before that one (the failures after it, and
// the run as a whole, are no evidence of the server's). With `arrival`, the rules about the
// checks after the session read it too.
std::vector<std::string> BuildHints(const TDeliveryObserver& run, const THintActions& actions,
                                    const TArrivalRun* arrival = nullptr);

// The hint of a run that a signal ended ("SIGTERM"), in place of the others.
std::string InterruptedHint(const std::string& signalName);

}  // namespace qvx
