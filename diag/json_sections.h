#pragma once

// Pieces of the JSON document (diag/diagnostics.h) that more than one part of it writes: a TLS
// summary, a certificate card and a transcript serve the SMTP session and each IMAP one.

#include "diag/arrival.h"
#include "diag/cert_card.h"
#include "diag/json_writer.h"
#include "diag/observer.h"

namespace qvx {

void WriteTlsJson(TJsonWriter& json, const TTlsSummary& tls);
// The server's certificate card, or null when none was presented.
void WriteCertificateJson(TJsonWriter& json, const TCertificateCard& card);
void WriteTranscriptJson(TJsonWriter& json, const TTranscript& transcript);
// "arrival": null when not asked for; "dsn" the same.
void WriteArrivalJson(TJsonWriter& json, bool asked, const TArrivalRun* run);
void WriteDsnJson(TJsonWriter& json, bool asked, const TArrivalRun* run);

}  // namespace qvx
