#include "cli/option_checks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "imap/mailbox_url.h"
#include "net/resolve.h"
#include "smtp/oauth.h"

namespace qvx {

// A name or address, an IPv6 address also in brackets (as in a URL), which are dropped.
void CheckHost(const TOptionRow& row, std::string& text) {
  if (!text.starts_with('[')) return;
  if (text.size() < 3 || !text.ends_with(']') || text.find_first_of("[]", 1) != text.size() - 1) {
    RefuseValue(row, "expected HOST or [IPV6-ADDRESS] (the port goes to " +
                         std::string(OptionName(CO_Port)) + "), got \"" + text + "\"");
  }
  text = text.substr(1, text.size() - 2);
}

// A number from 1 to 65535 or a known service name. Anything else would be refused by the
// connect anyway; here the option is named.
void CheckPort(const TOptionRow& row, std::string& text) {
  if (ReadPortText(text, IPPROTO_TCP, SOCK_STREAM) < 1) {
    RefuseValue(row,
                "expected a port number from 1 to 65535 or a service name, got \"" + text + "\"");
  }
}

void CheckNameNotEmpty(const TOptionRow& row, std::string& text) {
  if (text.empty()) RefuseValue(row, "the name is empty");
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
  TMailboxUrl url;
  if (const std::string why = ParseMailboxUrl(text, url); !why.empty()) RefuseValue(row, why);
}

std::string RefuseWithoutMailbox(const TCliOptions& opts) {
  if (opts.Has(CO_Arrival) || opts.Has(CO_DsnArrival)) return "";
  return " needs " + std::string(OptionName(CO_Arrival)) + " or " +
         std::string(OptionName(CO_DsnArrival));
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
  if (!l.CertWarnDays || !l.CertCritDays || *l.CertCritDays <= *l.CertWarnDays) return "";
  return ": more days than " + std::string(OptionName(CO_CertWarnDays));
}

std::string RefuseCritTimeUnderWarn(const TCliOptions& opts) {
  const TMonitoringLimits& l = opts.Limits;
  if (!l.WarnSeconds || !l.CritSeconds || *l.CritSeconds >= *l.WarnSeconds) return "";
  return ": shorter than " + std::string(OptionName(CO_WarnTime));
}

}  // namespace qvx
