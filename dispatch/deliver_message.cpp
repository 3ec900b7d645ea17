#include <vector>

#include "diag/report.h"
#include "dispatch/session_runner.h"
#include "dispatch/zvr_network.h"

namespace qvx {

bool ZVR_Email::DeliverMessage(const std::string& host, const std::string& port,
                               const std::string& userName, const std::string& password,
                               bool autoTls, bool fullSsl, const std::string& sender,
                               const std::string& to, const std::string& cc, const std::string& bcc,
                               const TStringList& messageLines, std::string& resultText,
                               const TDeliveryOptions& options) {
  const TSessionRequest request{.Host = host,
                                .Port = port,
                                .UserName = userName,
                                .Password = password,
                                .AutoTls = autoTls,
                                .FullSsl = fullSsl,
                                .Sender = sender,
                                .To = to,
                                .CC = cc,
                                .BCC = bcc,
                                .Message = &messageLines};
  std::vector<TReportLine> report;
  const bool ok = RunSession(request, SL_Full, report, options);
  resultText = RenderReport(report);
  return ok;
}

}  // namespace qvx
