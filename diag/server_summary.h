#pragma once

// What a probe learnt about the server: its greeting, what each EHLO reply offered (before and
// after TLS), the TLS session and its certificate.

#include <cstdint>
#include <string>
#include <vector>

#include "diag/observer.h"

namespace qvx {

// One EHLO reply that was accepted, read.
struct TEhloSummary {
  bool AfterTls = false;
  std::vector<std::string> Capabilities;  // the lines after the first, as the server wrote them
  bool SizeOffered = false;
  std::int64_t Size = 0;  // SIZE's limit in bytes; 0 when none given
  bool StartTls = false;
  std::vector<std::string> Auth;  // the AUTH mechanisms, as offered (once each)
};

struct TServerSummary {
  std::vector<std::string> Greeting;  // the greeting's lines
  std::vector<TEhloSummary> Ehlo;     // in the order they came
};

TEhloSummary ReadEhloCapabilities(const std::vector<std::string>& capabilities, bool afterTls);
TServerSummary ReadServerSummary(const TDeliveryObserver& run);

// The summary as text lines ("Server", "  Greeting: 220 ...", "  EHLO after TLS:", ...); `now`
// (seconds since 1970) gives the certificate's days left.
std::vector<std::string> ServerSummaryLines(const TDeliveryObserver& run, std::int64_t now);

}  // namespace qvx
