/*
 * Renders the transcript, certificate card and hints as plain text. TranscriptLines turns each
 * entry into one line with its time in front, and DiagnosticsText joins those lines with the card
 * and hint lines under three headings, with a placeholder where the card or the hints give no
 * line.
 */
#include <cstdio>

#include "codec/safe_text.h"
#include "diag/diagnostics.h"

namespace qvx {

namespace {

// Milliseconds as seconds with three decimals: 61234 gives 61 and 234, printed as "[  61.234] ".
// Four places are the minimum for the seconds, so columns shift from 10000 seconds on.
std::string DurationText(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%4lld.%03lld] ", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return buf;
}

}  // namespace

std::vector<std::string> TranscriptLines(const TDeliveryObserver& observer) {
  return TranscriptLines(observer.Transcript());
}

std::vector<std::string> TranscriptLines(const TTranscript& transcript) {
  std::vector<std::string> lines;
  lines.reserve(transcript.size());
  for (const TTranscriptEntry& e : transcript) {
    lines.push_back(DurationText(e.Ms) +
                    (e.Kind == '*' ? std::string("* ") : std::string(1, e.Kind) + ": ") + e.Text);
  }
  return lines;
}

std::string DiagnosticsText(const TDeliveryObserver& observer, const THintActions& actions) {
  // Each line made safe on its own: the line ends between them are this text's.
  std::string text = "Transcript\r\n";
  for (const std::string& line : TranscriptLines(observer)) text += TerminalSafe(line) + "\r\n";
  text += "\r\nCertificate\r\n";
  const std::vector<std::string> card = CertificateCardLines(observer.Certificate());
  if (card.empty()) text += "(the server presented none)\r\n";
  for (const std::string& line : card) text += TerminalSafe(line) + "\r\n";
  text += "\r\nHints\r\n";
  // No arrival run is passed here, unlike in DiagnosticsJson.
  const std::vector<std::string> hints = BuildHints(observer, actions);
  if (hints.empty()) text += "(none)\r\n";
  for (const std::string& hint : hints) text += "- " + TerminalSafe(hint) + "\r\n";
  return text;
}

}  // namespace qvx
