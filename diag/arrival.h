#pragma once

// What the checks after an accepted mail found: the test mail in the recipient's mailbox
// (--arrival) and the delivery report in the sender's (--dsn, --dsn-arrival). The checks are
// made by dispatch/arrival_check.h; this is what they leave, the verdict on it and its lines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diag/arrival_headers.h"
#include "diag/delivery_report.h"
#include "diag/imap_observer.h"
#include "imap/find_message.h"
#include "imap/mailbox_url.h"
#include "smtp/session_trace.h"

namespace qvx {

// One mailbox looked into.
struct TMailboxCheck {
  TMailboxUrl Url;
  std::string User;  // the user logged in as
  // The session came up, the login was accepted and the search ran to its end.
  bool Made = false;
  std::string Failure;              // why not, in words; empty when made
  TImapStep FailedStep = IM_Other;  // the step that failed
  TFindResult Find;
  std::int64_t TimeoutMs = 0;  // the wait allowed, counted from the DATA's reply
  std::int64_t DelayMs = -1;   // from the DATA's reply to the search that found it; -1: not found
  TImapSessionRecord Session;
};

// --arrival: the check of the recipient's mailbox and what the copy found there says.
struct TArrivalReport {
  TMailboxCheck Check;
  TArrivalHeaders Headers;  // of the copy found; empty when none
};

// --dsn: whether the server took the request, and (--dsn-arrival) the report found.
struct TDsnOutcome {
  bool Offered = false;                // the EHLO reply offered DSN, so the parameters went out
  std::string EnvelopeId;              // the ENVID sent (xtext)
  std::optional<TMailboxCheck> Check;  // the sender's mailbox, with --dsn-arrival
  TDeliveryStatus Report;              // read from the report found
};

struct TArrivalRun {
  std::optional<TArrivalReport> Arrival;
  std::optional<TDsnOutcome> Dsn;
  // Why no check was made although one was asked for ("the mail was not accepted"); empty
  // when they ran or none was asked.
  std::string Skipped;
};

// The arrival stage a run fails with: SK_ArrivalCheck when a mailbox could not be looked into,
// else SK_Arrival when the mail was not found, SK_ArrivalJunk when it was found in the junk
// folder; none when it arrived in the folder, or no arrival check ran. A delivery report that
// did not come fails nothing (many servers send none for a success).
std::optional<TStageKind> ArrivalFailingStage(const TArrivalRun& run);

// "inbox", "junk" or "none".
const char* FoundInName(TFoundIn where);
// "deleted", "kept", "no_uidplus", "failed" (the JSON's words).
const char* DeletionName(TDeleteOutcome outcome);

// The lines that follow the pane (stdout of the cli), server text made safe for a terminal:
//   Arrival: found in INBOX after 1.204 s (imap://alice@mx.example:143/INBOX; deleted)
//   Received: 1. from client ([127.0.0.1]) by mx.example with ESMTP, 2024-05-07 10:00:00 UTC
//   Authentication-Results: spf pass (...), dkim none, dmarc fail (...)
//   Spam: score 5.2 (required 5.0), flagged as spam
//   DSN: asked (ENVID ...); report found after 0.8 s: petr@example.com delivered 2.0.0 (...)
std::vector<std::string> ArrivalLines(const TArrivalRun& run);

// A time in milliseconds as seconds with three decimals ("1.204").
std::string MillisecondsAsSeconds(std::int64_t ms);
// Unix seconds as "2024-05-07 10:00:00 UTC".
std::string UtcTimeText(std::int64_t seconds);

}  // namespace qvx
