/*
 * Checks option values one at a time and in combination. The functions that take a row judge one
 * value, and a bad one goes to RefuseValue, which must not return: ParseTime has no value to give
 * back after it. Some also rewrite the text in place, as CheckHost and CheckAddressList do. Those
 * that take the whole TCliOptions return an empty string when the combination is fine, else words
 * that continue a sentence after an option's name, hence their leading blank or colon.
 */
#include "cli/option_checks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdlib>

#include "codec/strutil.h"
#include "dispatch/zvr_network.h"
#include "imap/mailbox_url.h"
#include "net/resolve.h"
#include "smtp/oauth.h"

namespace qvx {

// A name or address, an IPv6 address also in brackets (as in a URL), which are dropped.
void CheckHost(const TOptionRow& row, std::string& text) {
  if (!text.starts_with('[')) return;
  // The first bracket after the opening one must be the last byte. "[::1]" passes and becomes
  // "::1"; "[]", "[::1]:25" and "[a]b]" are refused. Text without a leading bracket has already
  // returned unchanged.
  if (text.size() < 3 || !text.ends_with(']') || text.find_first_of("[]", 1) != text.size() - 1) {
    RefuseValue(row, "expected HOST or [IPV6-ADDRESS] (the port goes to " +
                         std::string(OptionName(CO_Port)) + "), got \"" + text + "\"");
  }
  text = text.substr(1, text.size() - 2);
}

std::string PortRefusal(const std::string& text) {
  if (ReadPortText(text, IPPROTO_TCP, SOCK_STREAM) >= 1) return "";
  return "expected a port number from 1 to 65535 or a service name, got \"" + text + "\"";
}

// Anything else would be refused by the connect anyway; here the option is named.
void CheckPort(const TOptionRow& row, std::string& text) {
  if (const std::string why = PortRefusal(text); !why.empty()) RefuseValue(row, why);
}

void CheckNameNotEmpty(const TOptionRow& row, std::string& text) {
  if (text.empty()) RefuseValue(row, "the name is empty");
}

void CheckNotEmpty(const TOptionRow& row, std::string& text) {
  if (text.empty()) RefuseValue(row, "the value is empty");
}

void CheckAddressList(const TOptionRow& /*row*/, std::string& text) {
  // Commas between addresses become ";", while those inside a quoted display name stay: "a,b",c
  // turns into "a,b";c. A backslash in quotes skips the next byte, so an escaped quote does not
  // end the quoted part.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      ++i;  // a quoted pair: the next byte is text
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == ',') {
      text[i] = ';';
    }
  }
}

void CheckHeaderLine(const TOptionRow& row, std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  bool printable = !name.empty();
  // Bytes above 0x7f fail whether char is signed (negative, so not above the blank) or unsigned. A
  // blank before the colon is refused as well, since it counts as part of the name.
  for (const char c : name) printable = printable && c > ' ' && c < 0x7f;
  if (colon == std::string::npos || !printable) {
    RefuseValue(row,
                "expected \"NAME: VALUE\" with a name of letters, digits and such (no "
                "space), got \"" +
                    text + "\"");
  }
  if (TestMailSetsField(name)) {
    const std::string upper = UpperAscii(name);
    const bool recipients = upper == "TO" || upper == "CC" || upper == "BCC";
    RefuseValue(row,
                "the mail sets " + name + " itself" +
                    (recipients ? " (give the addresses with " + std::string(OptionName(CO_To)) +
                                      ", " + std::string(OptionName(CO_Cc)) + " or " +
                                      std::string(OptionName(CO_Bcc)) + ")"
                                : std::string()));
  }
  // The limit covers name, colon and value together; exactly 998 bytes still pass.
  if (text.size() > 998) RefuseValue(row, "longer than a header line may be (998 bytes)");
}

double ParseTime(const TOptionRow& row, const std::string& text) {
  struct TTimeUnit {
    std::string_view Suffix;
    double Seconds;
  };
  static constexpr TTimeUnit kUnits[] = {{"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}};
  const bool ms = row.Unit == TUnit::Milliseconds;
  // Splits at the first byte that is neither digit nor dot: "1.5m" gives "1.5" and "m".
  const std::size_t end = text.find_first_not_of("0123456789.");
  const std::string number = text.substr(0, end);
  const std::string suffix = end == std::string::npos ? "" : text.substr(end);
  double scale = 1;  // a bare number: the row's unit
  bool known = suffix.empty();
  for (const TTimeUnit& unit : kUnits) {
    if (suffix != unit.Suffix) continue;
    // The result is in the row's unit: "500ms" is 0.5 for a row in seconds and 500 for one in
    // milliseconds, where "2s" is 2000.
    scale = unit.Seconds * (ms ? 1000 : 1);
    known = true;
  }
  const std::size_t dot = number.find('.');
  // At most one dot, and not at the end: ".5" passes, "5.", "." and "1.2.3" do not.
  const bool form = known && !number.empty() && number.size() <= 12 && number != "." &&
                    number.find('.', dot == std::string::npos ? 0 : dot + 1) == std::string::npos &&
                    number.back() != '.';
  const double value = form ? std::strtod(number.c_str(), nullptr) * scale : -1;
  const double min = static_cast<double>(row.Min), max = static_cast<double>(row.Max);
  // Milliseconds include the minimum and must be whole, so "1.5" is refused there but "1.5s" gives
  // 1500. Seconds exclude the minimum: with Min 0 a time of 0 is refused.
  const bool inRange =
      ms ? value >= min && value <= max && value == std::floor(value) : value > min && value <= max;
  if (form && inRange) return value;
  const std::string bare = ms ? "milliseconds" : "seconds";
  const std::string range =
      ms ? "of " + std::to_string(row.Min) + " to " + std::to_string(row.Max) + " ms"
         : "above " + std::to_string(row.Min) + " s, at most " + std::to_string(row.Max) + " s";
  RefuseValue(row, "expected a time " + range + " (a bare number is " + bare +
                       "; or 500ms, 5s, 2m, 1h), got \"" + text + "\"");
}

std::int64_t ParseTimeMs(const TOptionRow& row, const std::string& text) {
  // The row must be one in seconds, as the factor shows. "0.2ms" can pass ParseTime as 0.0002 but
  // rounds to 0 here and is refused.
  const std::int64_t ms = std::llround(ParseTime(row, text) * 1000);
  if (ms < 1) RefuseValue(row, "expected a time of at least 1 ms, got \"" + text + "\"");
  return ms;
}

// An empty secret line is a mistake (an unset variable in "printf '%s\n' "$PW""), never a
// password meant to be empty.
void CheckPasswordLine(const TOptionRow& row, std::string& line) {
  if (line.empty()) RefuseValue(row, "the password line on standard input is empty");
}

void CheckPassPhraseLine(const TOptionRow& row, std::string& line) {
  if (line.empty()) RefuseValue(row, "the pass phrase line on standard input is empty");
}

void CheckTokenLine(const TOptionRow& row, std::string& line) {
  if (!TokenFitsExchange(line)) {
    RefuseValue(row,
                "the token line is empty, longer than 16 KiB or holds a space or a character other "
                "than printable ASCII");
  }
}

void CheckMailboxUrl(const TOptionRow& row, std::string& text) {
  // The parsed URL is thrown away; what counts is the reason for a refusal, and the text stays as
  // given.
  TMailboxUrl url;
  if (const std::string why = ParseMailboxUrl(text, url); !why.empty()) RefuseValue(row, why);
}

std::string RefuseWithoutMailbox(const TCliOptions& opts) {
  if (opts.Has(CO_Arrival) || opts.Has(CO_DsnArrival)) return "";
  return " needs " + std::string(OptionName(CO_Arrival)) + " or " +
         std::string(OptionName(CO_DsnArrival));
}

std::int64_t ArrivalTimeoutMs(const TCliOptions& opts) {
  constexpr double kDefaultArrivalSeconds = 120;
  return static_cast<std::int64_t>(opts.ArrivalTimeout.value_or(kDefaultArrivalSeconds) * 1000);
}

std::string RefuseMaxTimeUnderArrival(const TCliOptions& opts) {
  if (!opts.MaxTime || !(opts.Has(CO_Arrival) || opts.Has(CO_DsnArrival))) return "";
  const std::int64_t wait = ArrivalTimeoutMs(opts);
  // Both sides are milliseconds. Without a given arrival timeout the default of 120 s applies, so
  // a MaxTime of 60000 is refused; equal times pass.
  if (*opts.MaxTime >= wait) return "";
  return " is shorter than the wait for the mail (" + std::to_string(wait / 1000) + " s, " +
         std::string(OptionName(CO_ArrivalTimeout)) + "): the run would end before the check";
}

std::string RefuseSocks4Password(const TCliOptions& opts) {
  return opts.SocksVersion && *opts.SocksVersion != "5" ? ": SOCKS 4 carries no password" : "";
}

std::string RefuseKeyBesidePkcs12(const TCliOptions& opts) {
  if (!opts.ClientCert || !IsPkcs12Path(*opts.ClientCert)) return "";
  return ": a PKCS#12 file holds its key; give " + std::string(OptionName(CO_Cert)) + " alone";
}

std::string RefuseCritDaysOverWarn(const TCliOptions& opts) {
  const TMonitoringLimits& l = opts.Limits;
  // Days left count down, so the critical limit must not be above the warning one: 30 and 7 pass,
  // 30 and 40 do not. Equal limits pass, and one given alone is not compared.
  if (!l.CertWarnDays || !l.CertCritDays || *l.CertCritDays <= *l.CertWarnDays) return "";
  return ": more days than " + std::string(OptionName(CO_CertWarnDays));
}

std::string RefuseCritTimeUnderWarn(const TCliOptions& opts) {
  const TMonitoringLimits& l = opts.Limits;
  // The other way round from the days: a run's time grows, so the critical limit must not be below
  // the warning one.
  if (!l.WarnSeconds || !l.CritSeconds || *l.CritSeconds >= *l.WarnSeconds) return "";
  return ": shorter than " + std::string(OptionName(CO_WarnTime));
}

}  // namespace qvx
