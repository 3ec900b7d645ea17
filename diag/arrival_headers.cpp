/*
 * Reads a mail header into hops, authentication verdicts and spam marks. HeaderFields unfolds the
 * lines, ReadArrivalHeaders sends each field to its reader by lower-cased name, and the readers
 * for structured values share Tokens, which keeps comments and quoted strings whole. ReadReceived
 * passes its date text on to ParseRfc5322Date, which can also be called alone. Text that cannot be
 * understood leaves a result empty and raises no error, and limits on fields, hops, verdicts and
 * spam fields bound what a long header can produce.
 */
#include "diag/arrival_headers.h"

#include <algorithm>
#include <array>

#include "codec/strutil.h"

namespace qvx {

namespace {

// Splits "Name: value" into its lower-cased name and trimmed value; false without a colon.
bool SplitField(const std::string& field, std::string& name, std::string& value) {
  // Only the first colon divides, so the colons of a time or an IPv6 address stay in the value. On
  // false, name and value keep their earlier contents and must not be used.
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos) return false;
  name = LowerAscii(TrimBlanks(field.substr(0, colon)));
  value = TrimBlanks(std::string_view(field).substr(colon + 1));
  return true;
}

// The words of a structured field: comments "(...)" (nested, with quoted pairs) and quoted
// strings stay whole, so a ";" or a keyword inside them divides nothing.
struct TToken {
  std::string Text;
  bool Comment = false;
};

// Splits at blanks. With `semicolons` a ";" outside comments and quotes becomes a token of its
// own; otherwise it stays part of its word. An unclosed comment or quoted string runs to the end
// of the text.
std::vector<TToken> Tokens(std::string_view text, bool semicolons) {
  std::vector<TToken> tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) tokens.push_back({word, false});
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      flush();
      std::size_t depth = 0;
      std::string comment;
      // Starts on the opening parenthesis itself, which raises depth to 1 and is not stored. Inner
      // parentheses are kept: "(a (b) c)" gives "a (b) c".
      for (; i < text.size(); ++i) {
        // An escaped character is taken before depth is looked at, so "\)" does not close the
        // comment.
        if (text[i] == '\\' && i + 1 < text.size()) {
          comment += text[++i];
          continue;
        }
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) break;
        // Folding leaves blanks in runs: one space stands for each.
        if (text[i] == ' ' || text[i] == '\t') {
          if (!comment.empty() && comment.back() != ' ') comment += ' ';
        } else if (depth > 1 || text[i] != '(') {
          comment += text[i];
        }
      }
      tokens.push_back({TrimBlanks(comment), true});
    } else if (c == '"') {
      // A quoted string stays one word (reason="a b"), its quotes dropped.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
    } else if (c == ' ' || c == '\t') {
      flush();
    } else if (c == ';' && semicolons) {
      flush();
      tokens.push_back({";", false});
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to push it out.
  flush();
  return tokens;
}

// --- Received: ------------------------------------------------------------------------------

TReceivedHop ReadReceived(const std::string& value) {
  TReceivedHop hop;
  std::vector<TToken> tokens = Tokens(value, true);
  // The date follows the last ";" that stands outside a comment.
  std::size_t semicolon = tokens.size();
  // Searched from the back, since a ";" may also stand earlier in the field. With none found,
  // semicolon stays at tokens.size() and DateText stays empty.
  for (std::size_t i = tokens.size(); i-- > 0;)
    if (!tokens[i].Comment && tokens[i].Text == ";") {
      semicolon = i;
      break;
    }
  std::string* clause = nullptr;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TToken& t = tokens[i];
    if (i > semicolon) {
      // Comments get their parentheses back, so that ParseRfc5322Date can tell "(UTC)" from a zone
      // and drop it.
      hop.DateText += (hop.DateText.empty() ? "" : " ") + (t.Comment ? "(" + t.Text + ")" : t.Text);
      continue;
    }
    if (i == semicolon) continue;
    const std::string word = LowerAscii(t.Text);
    std::string* next = nullptr;
    if (!t.Comment) {
      if (word == "from") next = &hop.From;
      if (word == "by") next = &hop.By;
      if (word == "with") next = &hop.With;
      if (word == "id") next = &hop.Id;
      if (word == "for") next = &hop.For;
      if (word == "via") next = &hop.With;  // rare; kept with the protocol
    }
    if (next != nullptr) {
      clause = next;
      continue;
    }
    // Words ahead of the first keyword belong to no clause and are dropped.
    if (clause == nullptr || t.Text == ";") continue;
    *clause += (clause->empty() ? "" : " ") + (t.Comment ? "(" + t.Text + ")" : t.Text);
  }
  hop.Time = ParseRfc5322Date(hop.DateText);
  return hop;
}

// --- Authentication-Results: ----------------------------------------------------------------

void ReadAuthenticationResults(const std::string& value, std::vector<TAuthVerdict>& verdicts,
                               std::size_t most) {
  const std::vector<TToken> tokens = Tokens(value, true);
  std::string authserv;
  bool first = true;
  // Points into verdicts, whose push_back may move the elements. That does no harm because begin
  // runs only while this is null and sets it anew after the push.
  TAuthVerdict* current = nullptr;
  std::string comments;
  auto finish = [&] {
    // An explicit reason= takes precedence; the gathered comments serve as the reason only when
    // there was none.
    if (current != nullptr && current->Reason.empty()) current->Reason = comments;
    current = nullptr;
    comments.clear();
  };
  for (const TToken& t : tokens) {
    if (!t.Comment && t.Text == ";") {
      finish();
      // The first ";" ends the part that names the authenticating server; verdicts are read only
      // after it.
      first = false;
      continue;
    }
    if (first) {
      // authserv-id [version]; comments here are not a verdict's.
      if (!t.Comment && authserv.empty()) authserv = t.Text;
      continue;
    }
    if (t.Comment) {
      if (current != nullptr) comments += (comments.empty() ? "" : " ") + t.Text;
      continue;
    }
    const std::size_t eq = t.Text.find('=');
    // method[/version]=result; false (nothing added) when the token is none.
    auto begin = [&]() {
      // Cut at whichever comes first, "=" or "/": "dkim/1=pass" gives method "dkim" and result
      // "pass". A plain "none" has no "=" and adds nothing.
      const std::string method = LowerAscii(t.Text.substr(0, std::min(eq, t.Text.find('/'))));
      if (eq == std::string::npos || method.empty() || verdicts.size() >= most) return false;
      verdicts.push_back({authserv, method, LowerAscii(t.Text.substr(eq + 1)), "", ""});
      current = &verdicts.back();
      return true;
    };
    if (current == nullptr) {
      begin();
      continue;
    }
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = LowerAscii(t.Text.substr(0, eq));
    if (key == "reason") {
      current->Reason = t.Text.substr(eq + 1);
    } else if (key.find('.') != std::string::npos) {
      current->Properties += (current->Properties.empty() ? "" : " ") + t.Text;
    } else {
      // A second "method=result" without the ";" between them, as some filters write it.
      finish();
      begin();
    }
  }
  finish();
}

// --- spam fields ------------------------------------------------------------------------------

std::optional<bool> YesNo(std::string_view word) {
  const std::string w = LowerAscii(TrimBlanks(word));
  if (w == "yes" || w == "true") return true;
  if (w == "no" || w == "false") return false;
  return std::nullopt;
}

// Accepts an optional sign, then digits and dots with at least one digit. This keeps out scores
// drawn as a row of signs, such as "+++".
bool LooksLikeNumber(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  bool digit = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digit = true;
    } else if (text[i] != '.') {
      return false;
    }
  }
  return digit;
}

// "Yes, score=5.2 required=5.0 tests=..." (X-Spam-Status).
void ReadSpamStatus(const std::string& value, TSpamVerdict& spam) {
  // Without a comma the whole value is tried as the flag word.
  const std::size_t comma = value.find(',');
  if (const std::optional<bool> flag = YesNo(value.substr(0, comma)); flag && !spam.Flag)
    spam.Flag = flag;
  for (const TToken& t : Tokens(value, false)) {
    const std::string lower = LowerAscii(t.Text);
    // The name is matched in lower case, but the number is cut from the original text. The first
    // score found stays, whether it was written as "score=" or "hits=".
    if (lower.rfind("score=", 0) == 0 && spam.Score.empty()) spam.Score = t.Text.substr(6);
    if (lower.rfind("hits=", 0) == 0 && spam.Score.empty()) spam.Score = t.Text.substr(5);
    if (lower.rfind("required=", 0) == 0 && spam.Required.empty()) spam.Required = t.Text.substr(9);
  }
}

// "default: False [1.20 / 15.00]; ..." (Rspamd's X-Spamd-Result).
void ReadSpamdResult(const std::string& value, TSpamVerdict& spam) {
  const std::size_t colon = value.find(':');
  const std::size_t open = value.find('[');
  // The flag word stands between the colon and the bracket, so both must be present in that order.
  if (colon == std::string::npos || open == std::string::npos || open < colon) return;
  if (const std::optional<bool> flag = YesNo(value.substr(colon + 1, open - colon - 1));
      flag && !spam.Flag)
    spam.Flag = flag;
  const std::size_t close = value.find(']', open);
  // For the value above, this is "1.20 / 15.00", giving score "1.20" and required "15.00". Without
  // a closing bracket it is empty and neither is set.
  const std::string inside =
      value.substr(open + 1, close == std::string::npos ? 0 : close - open - 1);
  const std::size_t slash = inside.find('/');
  if (spam.Score.empty()) spam.Score = TrimBlanks(inside.substr(0, slash));
  if (slash != std::string::npos && spam.Required.empty())
    spam.Required = TrimBlanks(inside.substr(slash + 1));
}

void ReadSpamField(const std::string& name, const std::string& value, TSpamVerdict& spam) {
  if (name == "x-spam-flag" || name == "x-spam") {
    // Overwrites a flag already set, while the status and result readers only fill an empty one. A
    // dedicated flag field therefore wins wherever it stands in the header.
    if (const std::optional<bool> flag = YesNo(value)) spam.Flag = flag;
  } else if (name == "x-spam-status") {
    ReadSpamStatus(value, spam);
  } else if ((name == "x-spam-score" || name == "x-rspamd-score") && LooksLikeNumber(value)) {
    if (spam.Score.empty()) spam.Score = value;
  } else if (name == "x-spamd-result") {
    ReadSpamdResult(value, spam);
  }
}

bool IsSpamField(const std::string& name) {
  // Wider than the names ReadSpamField understands: other fields with these prefixes are still
  // kept as text.
  return name.rfind("x-spam", 0) == 0 || name.rfind("x-rspamd", 0) == 0;
}

// --- dates ----------------------------------------------------------------------------------

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 2024-05-07 has era 5, year 24 of it and day 67 of that year, which gives 730485 +
  // 8833 - 719468 = 19850.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0. Adding -3 to an unsigned wraps around and still yields m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes digits alone, no sign or blank. The callers' limit of four digits keeps value far from
// overflow; value means nothing after false.
bool Digits(std::string_view text, std::size_t min, std::size_t max, int& value) {
  if (text.size() < min || text.size() > max) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// RFC 5322 section 4.3's zone names, in minutes east of UTC.
bool ZoneMinutes(std::string_view zone, int& minutes) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hhmm = 0;
    if (!Digits(zone.substr(1), 4, 4, hhmm) || hhmm / 100 > 23 || hhmm % 100 > 59) return false;
    // "-0530" is read as 530, split into 5 hours and 30 minutes, and gives -330.
    minutes = (hhmm / 100 * 60 + hhmm % 100) * (zone[0] == '-' ? -1 : 1);
    return true;
  }
  static constexpr std::pair<const char*, int> kNames[] = {
      {"UT", 0},        {"GMT", 0},       {"Z", 0},         {"EST", -5 * 60},
      {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
      {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}, {"UTC", 0}};
  const std::string upper = UpperAscii(zone);
  for (const auto& [name, offset] : kNames)
    if (upper == name) {
      minutes = offset;
      return true;
    }
  return false;
}

}  // namespace

std::optional<std::int64_t> ParseRfc5322Date(std::string_view text) {
  std::vector<std::string> words;
  // `false` leaves ";" inside its word, and comments are dropped here, so "+0000 (UTC)" leaves
  // only the numeric zone.
  for (const TToken& t : Tokens(text, false))
    if (!t.Comment) words.push_back(t.Text);
  std::size_t i = 0;
  // An optional day name, "Tue," or "Tue ,".
  if (i < words.size() && !words[i].empty() && (words[i][0] < '0' || words[i][0] > '9')) {
    if (words[i].back() != ',' && (i + 1 >= words.size() || words[i + 1] != ",")) return {};
    i += words[i].back() == ',' ? 1 : 2;
  }
  // Day, month, year and time are required, and this check covers the indexing below.
  if (i + 4 > words.size()) return {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  static constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const std::string month = UpperAscii(words[i + 1]);
  const auto found = std::find(kMonths.begin(), kMonths.end(), month);
  if (!Digits(words[i], 1, 2, day) || found == kMonths.end() || !Digits(words[i + 2], 2, 4, year))
    return {};
  // "24" becomes 2024 and "99" becomes 1999; the turn lies between 49 and 50.
  if (words[i + 2].size() == 2) year += year < 50 ? 2000 : 1900;  // RFC 5322 section 4.3
  const std::string& time = words[i + 3];
  const std::size_t c1 = time.find(':');
  // Seconds are optional: "10:00" leaves c2 at npos and second at 0.
  const std::size_t c2 = c1 == std::string::npos ? c1 : time.find(':', c1 + 1);
  if (c1 == std::string::npos || !Digits(time.substr(0, c1), 1, 2, hour) ||
      !Digits(time.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), 2, 2,
              minute) ||
      (c2 != std::string::npos && !Digits(time.substr(c2 + 1), 2, 2, second)))
    return {};
  // A missing zone counts as UTC, but an unknown one rejects the date. Words after the zone are
  // ignored.
  if (i + 4 < words.size() && !ZoneMinutes(words[i + 4], zone)) return {};
  const auto m = static_cast<unsigned>(found - kMonths.begin() + 1);
  // 60 is allowed for a leap second and counts as the first second of the next minute.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return {};
  // The zone is subtracted to get from local time to UTC: 12:00:00 +0200 is 43200 - 7200 = 36000
  // seconds into the day. DaysFromCivil returns 64 bits, so the product does not overflow an int.
  return DaysFromCivil(year, m, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 +
         second - zone * 60;
}

std::vector<std::string> HeaderFields(std::string_view header, std::size_t most) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find('\n', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    pos = end + 1;
    // Lines may end in CR LF or in LF alone; the CR has to go before the test for an empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    // A blank-led line with no field before it has nothing to continue and is taken as a field.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      // The fold's blanks stand for one space.
      fields.back().append(" ").append(TrimBlanks(line));
      continue;
    }
    // Tested after the folding above, so the last field allowed still receives its continuation
    // lines.
    if (fields.size() >= most) break;
    fields.emplace_back(line);
  }
  return fields;
}

TArrivalHeaders ReadArrivalHeaders(std::string_view header) {
  TArrivalHeaders out;
  std::string name, value;
  for (const std::string& field : HeaderFields(header)) {
    if (!SplitField(field, name, value)) continue;
    // Past its limit a Received field is ignored. The fields are read from the top, so the latest
    // hops are the ones kept.
    if (name == "received" && out.Hops.size() < TArrivalHeaders::kMostHops) {
      out.Hops.push_back(ReadReceived(value));
    } else if (name == "authentication-results") {
      ReadAuthenticationResults(value, out.Verdicts, TArrivalHeaders::kMostVerdicts);
    } else if (IsSpamField(name) && out.Spam.Fields.size() < TArrivalHeaders::kMostSpamFields) {
      out.Spam.Fields.push_back(TrimBlanks(field));
      ReadSpamField(name, value, out.Spam);
    }
  }
  // Each server puts its Received field on top, so the reversed list runs from the sender to the
  // mailbox. ArrivalLines relies on this for its numbering and time differences.
  std::reverse(out.Hops.begin(), out.Hops.end());
  return out;
}

// `method` must be lower case, as stored. With several verdicts for one method the one nearest the
// top of the header is returned. The pointer lasts only as long as headers.Verdicts is unchanged.
const TAuthVerdict* FindVerdict(const TArrivalHeaders& headers, std::string_view method) {
  for (const TAuthVerdict& v : headers.Verdicts)
    if (v.Method == method) return &v;
  return nullptr;
}

bool VerdictFailed(const TAuthVerdict& verdict) {
  // Compares with the lower-cased result. Others, such as "none", "neutral" and "temperror", do
  // not count as failed.
  return verdict.Result == "fail" || verdict.Result == "softfail" || verdict.Result == "permerror";
}

}  // namespace qvx
