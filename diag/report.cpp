/*
 * Turns a run's structured report lines into text, each prefixed as its kind requires.
 */
#include "diag/report.h"

#include "diag/stage_table.h"

namespace qvx {

std::string RenderReportLine(const TReportLine& line) {
  switch (line.Kind) {
    case RK_Failed: {
      // A stage without a label in the table falls back to its name, so the line still says where
      // it failed.
      const char* label = StageRow(line.Stage).Label;
      return std::string("SMTP ERROR: ") + (label != nullptr ? label : StageName(line.Stage)) +
             ":" + line.Text;
    }
    case RK_Accepted:
      return line.Text;
    case RK_Error:
      return "Chyba - " + line.Text;
  }
  return line.Text;
}

std::string RenderReport(const std::vector<TReportLine>& report) {
  std::string text;
  for (const TReportLine& line : report) {
    text += "\r\n";
    text += RenderReportLine(line);
  }
  return text;
}

}  // namespace qvx
