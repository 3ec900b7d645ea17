#pragma once

// A delivery status notification (RFC 3464: a multipart/report whose message/delivery-status
// part names each recipient's fate), read from the message's bytes alone.

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

struct TDsnRecipient {
  // The address without its type ("rfc822; petr@example.com" -> "petr@example.com").
  std::string FinalRecipient;
  std::string OriginalRecipient;
  std::string Action;  // lower-cased: "delivered", "relayed", "expanded", "failed", "delayed"
  std::string Status;  // "2.0.0"
  std::string DiagnosticCode;  // "smtp; 250 2.0.0 Ok" as written
  std::string RemoteMta;       // without its type
};

struct TDeliveryStatus {
  bool Found = false;                     // a message/delivery-status part was there
  std::string EnvelopeId;                 // Original-Envelope-Id, as written (xtext)
  std::string ReportingMta;               // without its type
  std::string Subject;                    // of the report
  std::vector<TDsnRecipient> Recipients;  // at most kMostRecipients

  static constexpr std::size_t kMostRecipients = 1000;
};

TDeliveryStatus ReadDeliveryStatus(std::string_view message);

}  // namespace qvx
