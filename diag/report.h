#pragma once

#include <string>
#include <vector>

#include "smtp/session_trace.h"

namespace qvx {

enum TReportKind {
  RK_Failed,    // "SMTP ERROR: " + the stage's label + ":" + Text
  RK_Accepted,  // Text alone ("OK", "OK (stopped after rcpt, no mail sent)")
  RK_Error      // "Chyba - " + Text (the error's class name, " - ", its message)
};

// One line of a run's report as the run wrote it; rendered to text, never read back from it.
struct TReportLine {
  TReportKind Kind = RK_Failed;
  TStageKind Stage = SK_Other;  // RK_Failed: the stage whose label the line carries
  std::string Text;
};

std::string RenderReportLine(const TReportLine& line);
// Every line after a CR LF: "" for none, "\r\nOK" for one.
std::string RenderReport(const std::vector<TReportLine>& report);

}  // namespace qvx
