// The header of a delivered copy (Received chain, Authentication-Results, spam fields) and a
// delivery status notification, read from any bytes: the bounds on hops, verdicts, spam fields
// and recipients hold, and nothing read grows past the input it came from.
#include "diag/arrival_headers.h"

#include "diag/delivery_report.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qvx::fuzz::Bytes(data, size);
  const qvx::TArrivalHeaders h = qvx::ReadArrivalHeaders(input);
  QVX_FUZZ_CHECK(h.Hops.size() <= qvx::TArrivalHeaders::kMostHops);
  QVX_FUZZ_CHECK(h.Verdicts.size() <= qvx::TArrivalHeaders::kMostVerdicts);
  QVX_FUZZ_CHECK(h.Spam.Fields.size() <= qvx::TArrivalHeaders::kMostSpamFields);
  // A clause's words are joined by one space, also where the input had none ("a(b)c"): at most
  // twice the input.
  for (const qvx::TReceivedHop& hop : h.Hops)
    QVX_FUZZ_CHECK(hop.From.size() <= 2 * size && hop.By.size() <= 2 * size &&
                   hop.DateText.size() <= 2 * size);
  for (const qvx::TAuthVerdict& v : h.Verdicts)
    QVX_FUZZ_CHECK(!v.Method.empty() && v.Reason.size() <= size && v.Properties.size() <= size);
  (void)qvx::ParseRfc5322Date(input.substr(0, 200));
  const qvx::TDeliveryStatus r = qvx::ReadDeliveryStatus(input);
  QVX_FUZZ_CHECK(r.Found || r.Recipients.empty());
  QVX_FUZZ_CHECK(r.Recipients.size() <= qvx::TDeliveryStatus::kMostRecipients);
  for (const qvx::TDsnRecipient& rcpt : r.Recipients)
    QVX_FUZZ_CHECK(!rcpt.FinalRecipient.empty() && rcpt.DiagnosticCode.size() <= size);
  return 0;
}
