/*
 * Reads numbers and capability texts out of SMTP reply lines, keeping no state and answering
 * malformed input with zeros or empty text. ReadInt is the strict base; DecimalOrZero folds its
 * failure into 0.
 */
#include "smtp/reply_parse.h"

#include <charconv>
#include <string>

#include "codec/strutil.h"

namespace qvx {

namespace {

bool ReadInt(std::string_view text, std::int32_t& value) {
  // from_chars takes a "-" but no "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::int32_t DecimalOrZero(std::string_view text) {
  std::int32_t value = 0;
  // The flag decides, not the value: "25x" leaves 25 behind yet gives 0.
  return ReadInt(text, value) ? value : 0;
}

TEnhancedCode ParseEnhancedCode(std::string_view line) {
  std::string t = line.size() > 4 ? std::string(line.substr(4)) : std::string();
  // "250 2.1.5 OK" is cut into "2", "1" and "5", with the rest shrinking to "1.5 OK" and "5 OK".
  std::string s = TrimBlanks(TextBefore(t, "."));
  t = TrimBlanks(TextAfter(t, "."));
  std::int32_t c1 = 0;
  if (s.size() != 1 || !ReadInt(s, c1) || c1 == 0) return {};
  s = TrimBlanks(TextBefore(t, "."));
  t = TrimBlanks(TextAfter(t, "."));
  if (s.empty() || s.size() > 3) return {};
  const std::int32_t c2 = DecimalOrZero(s);
  s = TrimBlanks(TextBefore(t, " "));
  if (s.empty() || s.size() > 3) return {};
  return {c1, c2, DecimalOrZero(s)};
}

std::int32_t ParseReplyCode(std::string_view line) {
  return line.size() >= 3 ? DecimalOrZero(line.substr(0, 3)) : 0;
}

bool EndsReply(std::string_view line) {
  // Only the first "-" counts; a line without one gives npos, which also ends the reply.
  return line.find('-') != 3;
}

TStringList CapabilityLines(const TStringList& reply) {
  TStringList caps;
  for (std::size_t i = 1; i < reply.Count(); ++i) {
    const std::string& line = reply[i];
    caps.Add(line.size() > 4 ? line.substr(4) : std::string());
  }
  return caps;
}

}  // namespace qvx
