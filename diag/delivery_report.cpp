#include "diag/delivery_report.h"

#include "codec/strutil.h"
#include "diag/arrival_headers.h"

namespace qvx {

namespace {

// "rfc822; a@b" -> "a@b"; a value without a type as it is.
std::string WithoutType(std::string_view value) {
  const std::size_t semicolon = value.find(';');
  return TrimBlanks(semicolon == std::string_view::npos ? value : value.substr(semicolon + 1));
}

// The lines of `text` from `pos` on, one at a time, without their ends.
class TLines {
 public:
  explicit TLines(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

TDeliveryStatus ReadDeliveryStatus(std::string_view message) {
  TDeliveryStatus report;
  for (const std::string& field : HeaderFields(message)) {
    if (LowerAscii(field.substr(0, 8)) == "subject:") report.Subject = TrimBlanks(field.substr(8));
  }
  // The part whose header says message/delivery-status: its body is groups of fields, the
  // message's first, then one per recipient, up to the next boundary line.
  TLines lines(message);
  std::string_view line;
  bool inPartHeader = false;
  bool found = false;
  while (!found && lines.Next(line)) {
    if (line.starts_with("--")) inPartHeader = true;
    const std::string lower = LowerAscii(line);
    if (inPartHeader && lower.rfind("content-type:", 0) == 0 &&
        TrimBlanks(lower.substr(13)).rfind("message/delivery-status", 0) == 0) {
      found = true;
      // The rest of this part's header.
      while (lines.Next(line) && !line.empty()) {
      }
    }
  }
  if (!found) return report;
  report.Found = true;
  std::string body;
  while (lines.Next(line) && !line.starts_with("--")) body.append(line).append("\n");
  // Each group is a header of its own: fields up to an empty line.
  std::string_view rest = body;
  bool first = true;
  while (!rest.empty()) {
    while (rest.starts_with("\n")) rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t blank = rest.find("\n\n");
    const std::string_view group =
        rest.substr(0, blank == std::string_view::npos ? rest.size() : blank + 1);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 2);
    TDsnRecipient recipient;
    for (const std::string& field : HeaderFields(group)) {
      const std::size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = LowerAscii(TrimBlanks(field.substr(0, colon)));
      const std::string value = TrimBlanks(std::string_view(field).substr(colon + 1));
      if (first) {
        if (name == "original-envelope-id") report.EnvelopeId = value;
        if (name == "reporting-mta") report.ReportingMta = WithoutType(value);
        continue;
      }
      if (name == "final-recipient") recipient.FinalRecipient = WithoutType(value);
      if (name == "original-recipient") recipient.OriginalRecipient = WithoutType(value);
      if (name == "action") recipient.Action = LowerAscii(value);
      if (name == "status") recipient.Status = value;
      if (name == "diagnostic-code") recipient.DiagnosticCode = value;
      if (name == "remote-mta") recipient.RemoteMta = WithoutType(value);
    }
    if (!first && !recipient.FinalRecipient.empty() &&
        report.Recipients.size() < TDeliveryStatus::kMostRecipients)
      report.Recipients.push_back(std::move(recipient));
    first = false;
  }
  return report;
}

}  // namespace qvx
