// quenvarox-cli: the window's test run without a window. Prints exactly the lines the report
// pane would show; exit status 0 = accepted, 1 = a stage failed, 2 = usage error or the mail
// could not be composed. Diagnostics on request: the masked transcript, one JSON document,
// probes that send no mail, and one exit status per failing stage (see kUsageText).

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "app/testrun.h"
#include "codec/strutil.h"
#include "cli/each.h"
#include "dispatch/diagnostics.h"
#include "dispatch/json_writer.h"
#include "dispatch/monitoring.h"
#include "dispatch/report.h"
#include "dispatch/session_runner.h"
#include "net/blocksocket.h"
#include "smtp/smtpsend.h"

namespace {

constexpr int kAccepted = 0;
constexpr int kUsage = 2;

// The command line's words for what a hint advises.
const qvx::THintActions kHintActions{
    "use --tls",
    "use --starttls instead of --tls",
    "add --starttls",
    "name its certificate authority with --ca-file",
};

constexpr const char* kUsageText =
    "Usage: quenvarox-cli [OPTION]...\n"
    "Sends one test mail as the window's \"Send test mail\" does and prints the lines its report\n"
    "pane would show.\n"
    "\n"
    "  --settings FILE   take the twelve fields from FILE and attach it to the mail\n"
    "                    (default: Setting.txt beside this program, when it exists)\n"
    "  --host HOST       SMTP server (an IPv6 address also as [ADDRESS])\n"
    "  --port PORT       SMTP port: 1 to 65535 or a service name such as submission\n"
    "  --user NAME       user name for AUTH\n"
    "  --password-stdin  read the password from standard input (one line)\n"
    "  --oauth2-token-stdin\n"
    "                    read an OAuth 2.0 bearer token from standard input (one line) and log\n"
    "                    in with it: OAUTHBEARER when offered, else XOAUTH2, never a password\n"
    "                    mechanism; --user names the account. Example:\n"
    "                      get-token | quenvarox-cli --user me@example.com --oauth2-token-stdin\n"
    "  --starttls        use STARTTLS when the server offers it (\"AutoTSL\")\n"
    "  --tls             TLS from the first byte (\"FullSSL\")\n"
    "  --from ADDRESS    sender\n"
    "  --to LIST         recipients, separated by \";\"\n"
    "  --cc LIST         copy recipients\n"
    "  --bcc LIST        blind copy recipients\n"
    "  --subject TEXT    subject\n"
    "  --body TEXT       body line\n"
    "  --help            show this text\n"
    "\n"
    "Reaching the server through a proxy (one of the two kinds):\n"
    "  --socks HOST:PORT         SOCKS proxy (port 1080 when left out; IPv6 as [ADDR]:PORT)\n"
    "  --socks-version 4|4a|5    SOCKS version (default 5); with 4 this machine resolves the\n"
    "                            server's name to an IPv4 address (all SOCKS 4 carries), with\n"
    "                            4a and 5 the proxy does\n"
    "  --socks-user NAME         SOCKS 5 user name (SOCKS 4: user id)\n"
    "  --socks-password-stdin    read the SOCKS 5 password from standard input\n"
    "  --http-proxy HOST:PORT    HTTP proxy, reached with CONNECT (port required)\n"
    "  --proxy-user NAME         user name for the HTTP proxy (Basic authorization)\n"
    "  --proxy-password-stdin    read the HTTP proxy's password from standard input\n"
    "\n"
    "Diagnostics:\n"
    "  --transcript              write the session to standard error: every line sent (C:) and\n"
    "                            received (S:), connection and TLS events, with the time since\n"
    "                            the start; then the server's certificate and the hints.\n"
    "                            Passwords, AUTH responses and the message itself never show\n"
    "                            (****, or their size)\n"
    "  --json                    print one JSON document instead of the pane lines: stages\n"
    "                            (command, reply code, enhanced code and text, reply lines,\n"
    "                            duration), TLS summary, certificate, hints, transcript, verdict\n"
    "  --stop-after LEVEL        probe without sending a mail; LEVEL is one of\n"
    "                              connect  open the TCP connection, send nothing\n"
    "                              tls      up to the TLS handshake (needs --tls or --starttls)\n"
    "                              ehlo     up to EHLO (no login), then QUIT\n"
    "                              auth     up to a successful login (needs --user or a\n"
    "                                       password), then QUIT\n"
    "                              rcpt     MAIL FROM and RCPT TO, then RSET and QUIT\n"
    "  --connect-timeout MS      limit for the TCP connect and each TLS handshake; through a\n"
    "                            proxy for reaching the server (connect and negotiation)\n"
    "  --timeout MS              limit for each reply line (default 60000); through a proxy\n"
    "                            without --connect-timeout also for reaching the server\n"
    "  --ca-file FILE            trust the certificate authorities in FILE (PEM) instead of\n"
    "                            the system's\n"
    "  --sni NAME                server name sent in the TLS handshake and checked in the\n"
    "                            certificate (default: the host)\n"
    "  --insecure                do not verify the server's certificate (said in every output)\n"
    "  --cert FILE               show this client certificate when the server asks for one:\n"
    "                            PEM (with its key, or the key in --key), or PKCS#12 (.p12,\n"
    "                            .pfx) holding both\n"
    "  --key FILE                the client certificate's private key (PEM)\n"
    "  --key-password-stdin      read the pass phrase of an encrypted key, or the password of\n"
    "                            the PKCS#12 file, from standard input. Example:\n"
    "                              printf '%s\\n' \"$P12_PW\" | quenvarox-cli --settings relay.txt\n"
    "                                --starttls --cert relay.p12 --key-password-stdin\n"
    "\n"
    "Many accounts in one run:\n"
    "  --each FILE...            check each settings file (the options given apply to all),\n"
    "                            each in a process of its own with its own connection; print\n"
    "                            one line per account (file, host:port, verdict, first failing\n"
    "                            stage, time), then the pane lines of the failed ones; with\n"
    "                            --json an array of the documents. Exit status 0 when all\n"
    "                            passed, else that of the first failing account in the order\n"
    "                            given (with --monitoring: the worst state)\n"
    "  --jobs N                  at most N checks at once (default: the number of cores, at\n"
    "                            most 8). Example:\n"
    "                              quenvarox-cli --stop-after auth --each team/*.txt --jobs 4\n"
    "\n"
    "Monitoring (for a monitoring system's checks):\n"
    "  --monitoring              print one status line instead of the pane lines and exit 0 OK,\n"
    "                            1 WARNING, 2 CRITICAL (a stage failed), 3 UNKNOWN (no check\n"
    "                            could be made); performance data after \"|\": connect, tls,\n"
    "                            first_reply (connection to greeting), time (seconds) and\n"
    "                            cert_days (days the server's certificate has left)\n"
    "  --cert-warn-days N        WARNING when the certificate expires within N days\n"
    "  --cert-crit-days N        CRITICAL when it expires within N days\n"
    "  --warn-time S             WARNING when the run takes longer than S seconds\n"
    "  --crit-time S             CRITICAL when it takes longer than S seconds\n"
    "                            Example: quenvarox-cli --settings mx.txt --stop-after ehlo\n"
    "                              --starttls --monitoring --cert-warn-days 20 --cert-crit-days 7\n"
    "\n"
    "Secrets are read from standard input only, one line each, in this order: the SMTP\n"
    "password (--password-stdin) or the token (--oauth2-token-stdin), then the client key's\n"
    "pass phrase (--key-password-stdin), then the proxy password.\n"
    "The lines must be exactly those.\n"
    "\n"
    "A field given here overrides the one from the settings file.\n"
    "\n"
    "Exit status, one code per first failing stage so that scripts can tell them apart (a\n"
    "reply that never comes or is cut off fails its stage as a refusal does):\n";

// The exit status lines of the usage text: the two of this program and one per stage that owns
// a code, in the order of the codes.
std::string ExitStatusText() {
  std::vector<std::pair<int, std::string>> codes = {
      {kAccepted, "accepted (a probe: every step up to its level succeeded)"},
      {kUsage, "usage error, or the mail could not be composed"}};
  for (const qvx::TStageRow& row : qvx::StageTable())
    if (row.Description != nullptr) codes.emplace_back(row.ExitCode, row.Description);
  std::sort(codes.begin(), codes.end());
  constexpr std::size_t kWidth = 92;
  std::string text;
  for (const auto& [code, description] : codes) {
    std::string line = (code < 10 ? "   " : "  ") + std::to_string(code) + " ";
    std::size_t pos = 0;
    while (pos < description.size()) {
      std::size_t end = description.find(' ', pos);
      if (end == std::string::npos) end = description.size();
      const std::string word = description.substr(pos, end - pos);
      if (line.size() + 1 + word.size() > kWidth) {
        text += line + "\n";
        line = "     ";
      }
      line += " " + word;
      pos = end + 1;
    }
    text += line + "\n";
  }
  return text;
}

struct TUsageError {
  std::string Message;
};

// A proxy endpoint as given by --socks / --http-proxy.
struct TEndpoint {
  std::string Host;
  std::string Port;
};

struct TOptions {
  std::optional<std::string> SettingsPath;
  bool PasswordFromStdin = false;
  bool TokenFromStdin = false;
  std::optional<TEndpoint> Socks;
  std::optional<std::string> SocksVersion;
  std::optional<std::string> SocksUser;
  bool SocksPasswordFromStdin = false;
  std::optional<TEndpoint> HttpProxy;
  std::optional<std::string> ProxyUser;
  bool ProxyPasswordFromStdin = false;
  bool StartTls = false;
  bool Tls = false;
  bool Help = false;
  bool Transcript = false;
  bool Json = false;
  bool Insecure = false;
  bool Monitoring = false;
  std::vector<std::string> Each;  // --each: the settings files, in the order given
  bool EachGiven = false;
  std::optional<int> Jobs;
  qvx::TMonitoringLimits Limits;
  std::optional<qvx::TStopLevel> StopAfter;
  std::optional<std::int32_t> ConnectTimeout;
  std::optional<std::int32_t> Timeout;
  std::optional<std::string> CaFile;
  std::optional<std::string> Sni;
  std::optional<std::string> ClientCert;  // PEM, or PKCS#12 (.p12 / .pfx)
  std::optional<std::string> ClientKey;
  bool KeyPasswordFromStdin = false;
  // Field overrides in the order given; a later one wins.
  std::vector<std::pair<std::string qvx::TSettingsValues::*, std::string>> Fields;
};

// Options that take a value and the field they fill. Proxy options can join this table.
struct TFieldOption {
  std::string_view Name;
  std::string qvx::TSettingsValues::*Field;
};
constexpr TFieldOption kFieldOptions[] = {
    {"--user", &qvx::TSettingsValues::UserName}, {"--from", &qvx::TSettingsValues::From},
    {"--to", &qvx::TSettingsValues::To},         {"--cc", &qvx::TSettingsValues::CC},
    {"--bcc", &qvx::TSettingsValues::BC},        {"--subject", &qvx::TSettingsValues::Subject},
    {"--body", &qvx::TSettingsValues::Body},
};

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "HOST:PORT", "[IPV6]:PORT", and without a port (when defaultPort is set) "HOST" or "[IPV6]".
// A bare IPv6 address is refused: its last group could not be told from a port.
TEndpoint ParseEndpoint(std::string_view option, std::string_view text,
                        std::optional<std::string_view> defaultPort) {
  const std::string expected = std::string(option) + ": expected HOST:PORT" +
                               (defaultPort ? " or HOST" : "") + ", got \"" + std::string(text) +
                               "\"";
  TEndpoint endpoint;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) throw TUsageError{expected};
    endpoint.Host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) throw TUsageError{expected};
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      throw TUsageError{std::string(option) + ": write an IPv6 address as [ADDRESS]:PORT"};
    }
    endpoint.Host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (endpoint.Host.empty()) throw TUsageError{expected};
  if (rest.empty()) {
    if (!defaultPort) throw TUsageError{expected};
    endpoint.Port = *defaultPort;
    return endpoint;
  }
  const std::string_view port = rest.substr(1);
  unsigned long number = 0;
  if (port.empty() || port.size() > 5) throw TUsageError{expected};
  for (char c : port) {
    if (c < '0' || c > '9') throw TUsageError{expected};
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (number == 0 || number > 65535) {
    throw TUsageError{std::string(option) + ": the port must be 1 to 65535"};
  }
  endpoint.Port = std::to_string(number);
  return endpoint;
}

// --host: a name or address, an IPv6 address also in brackets (as in a URL), which are dropped.
std::string ParseHost(const std::string& text) {
  if (!text.starts_with('[')) return text;
  if (text.size() < 3 || !text.ends_with(']') || text.find_first_of("[]", 1) != text.size() - 1) {
    throw TUsageError{"--host: expected HOST or [IPV6-ADDRESS] (the port goes to --port), got \"" +
                      text + "\""};
  }
  return text.substr(1, text.size() - 2);
}

// --port: a number from 1 to 65535 or a known service name. Anything else would be refused by
// the connect anyway; here the option is named.
std::string ParsePort(const std::string& text) {
  if (qvx::ReadPortText(text, IPPROTO_TCP, SOCK_STREAM) < 1) {
    throw TUsageError{"--port: expected a port number from 1 to 65535 or a service name, got \"" +
                      text + "\""};
  }
  return text;
}

// Milliseconds: decimal digits only, at least `least`, at most INT32_MAX.
std::int32_t ParseMilliseconds(std::string_view option, const std::string& text, long least) {
  long long value = 0;
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) value = std::stoll(text);
  if (!digits || value < least || value > INT32_MAX) {
    throw TUsageError{std::string(option) + ": expected milliseconds (" + std::to_string(least) +
                      " or more), got \"" + text + "\""};
  }
  return static_cast<std::int32_t>(value);
}

// A PKCS#12 file by its name: ".p12" or ".pfx", in any case.
bool IsPkcs12(const std::string& path) {
  const std::string upper = qvx::UpperAscii(path);
  return upper.ends_with(".P12") || upper.ends_with(".PFX");
}

// Whole days: decimal digits only, at most 100000.
int ParseDays(std::string_view option, const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 6 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stol(text) > 100000) {
    throw TUsageError{std::string(option) + ": expected whole days (0 to 100000), got \"" + text +
                      "\""};
  }
  return static_cast<int>(std::stol(text));
}

// Seconds: digits with an optional fraction ("2", "0.5"), above 0 and at most a day.
double ParseSeconds(std::string_view option, const std::string& text) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const bool form = !text.empty() && text.size() <= 12 && (!whole.empty() || !fraction.empty()) &&
                    whole.find_first_not_of("0123456789") == std::string::npos &&
                    fraction.find_first_not_of("0123456789") == std::string::npos &&
                    (dot == std::string::npos || !fraction.empty());
  const double value = form ? std::stod(text) : 0;
  if (!form || value <= 0 || value > 86400) {
    throw TUsageError{std::string(option) + ": expected seconds above 0 (such as 2 or 0.5), got \"" +
                      text + "\""};
  }
  return value;
}

void CheckMonitoringOptions(const TOptions& opts) {
  const qvx::TMonitoringLimits& l = opts.Limits;
  if (!opts.Monitoring && (l.CertWarnDays || l.CertCritDays || l.WarnSeconds || l.CritSeconds)) {
    throw TUsageError{"--cert-warn-days, --cert-crit-days, --warn-time and --crit-time need "
                      "--monitoring"};
  }
  if (opts.Monitoring && opts.Json) {
    throw TUsageError{"--monitoring and --json cannot be used together: each is the whole output"};
  }
  if (l.CertWarnDays && l.CertCritDays && *l.CertCritDays > *l.CertWarnDays) {
    throw TUsageError{"--cert-crit-days: more days than --cert-warn-days"};
  }
  if (l.WarnSeconds && l.CritSeconds && *l.CritSeconds < *l.WarnSeconds) {
    throw TUsageError{"--crit-time: shorter than --warn-time"};
  }
}

// Proxy options only make sense with their proxy, and one proxy at a time.
void CheckProxyOptions(const TOptions& opts) {
  if (opts.Socks && opts.HttpProxy) {
    throw TUsageError{"--socks and --http-proxy cannot be used together"};
  }
  auto needs = [](bool given, const char* option, bool base, const char* baseOption) {
    if (given && !base) throw TUsageError{std::string(option) + " needs " + baseOption};
  };
  needs(opts.SocksVersion.has_value(), "--socks-version", opts.Socks.has_value(), "--socks");
  needs(opts.SocksUser.has_value(), "--socks-user", opts.Socks.has_value(), "--socks");
  needs(opts.SocksPasswordFromStdin, "--socks-password-stdin", opts.SocksUser.has_value(),
        "--socks-user");
  needs(opts.ProxyUser.has_value(), "--proxy-user", opts.HttpProxy.has_value(), "--http-proxy");
  needs(opts.ProxyPasswordFromStdin, "--proxy-password-stdin", opts.ProxyUser.has_value(),
        "--proxy-user");
  if (opts.SocksVersion && *opts.SocksVersion != "4" && *opts.SocksVersion != "4a" &&
      *opts.SocksVersion != "5") {
    throw TUsageError{"--socks-version: expected 4, 4a or 5, got \"" + *opts.SocksVersion + "\""};
  }
  if (opts.SocksPasswordFromStdin && opts.SocksVersion && *opts.SocksVersion != "5") {
    throw TUsageError{"--socks-password-stdin: SOCKS 4 carries no password"};
  }
  // The SOCKS 5 login carries each length in one byte.
  if (opts.SocksUser && opts.SocksUser->size() > 255) {
    throw TUsageError{"--socks-user: longer than 255 bytes"};
  }
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inlineValue;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return std::string(*inlineValue);
      if (i + 1 >= argc) throw TUsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    auto flag = [&](bool& target) {
      if (inlineValue) throw TUsageError{std::string(arg) + " takes no value"};
      target = true;
    };
    auto checkedValue = [&]() -> std::string {
      std::string text = value();
      if (HoldsLineBreakOrNul(text)) {
        throw TUsageError{std::string(arg) + ": the value holds a line break (CR or LF)"};
      }
      return text;
    };

    if (arg == "--help")
      flag(opts.Help);
    else if (arg == "--password-stdin")
      flag(opts.PasswordFromStdin);
    else if (arg == "--oauth2-token-stdin")
      flag(opts.TokenFromStdin);
    else if (arg == "--starttls")
      flag(opts.StartTls);
    else if (arg == "--tls")
      flag(opts.Tls);
    else if (arg == "--settings")
      opts.SettingsPath = value();
    else if (arg == "--host")
      opts.Fields.emplace_back(&qvx::TSettingsValues::Host, ParseHost(checkedValue()));
    else if (arg == "--port")
      opts.Fields.emplace_back(&qvx::TSettingsValues::Port, ParsePort(checkedValue()));
    else if (arg == "--socks")
      opts.Socks = ParseEndpoint(arg, checkedValue(), "1080");
    else if (arg == "--socks-version")
      opts.SocksVersion = checkedValue();
    else if (arg == "--socks-user")
      opts.SocksUser = checkedValue();
    else if (arg == "--socks-password-stdin")
      flag(opts.SocksPasswordFromStdin);
    else if (arg == "--http-proxy")
      opts.HttpProxy = ParseEndpoint(arg, checkedValue(), std::nullopt);
    else if (arg == "--proxy-user")
      opts.ProxyUser = checkedValue();
    else if (arg == "--proxy-password-stdin")
      flag(opts.ProxyPasswordFromStdin);
    else if (arg == "--transcript")
      flag(opts.Transcript);
    else if (arg == "--json")
      flag(opts.Json);
    else if (arg == "--insecure")
      flag(opts.Insecure);
    else if (arg == "--monitoring")
      flag(opts.Monitoring);
    else if (arg == "--each") {
      if (inlineValue) throw TUsageError{"--each takes the files after it, not after \"=\""};
      opts.EachGiven = true;
      while (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--"))
        opts.Each.emplace_back(argv[++i]);
    } else if (arg == "--jobs") {
      const std::string text = checkedValue();
      const bool digits = !text.empty() && text.size() <= 3 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(text) < 1 || std::stoi(text) > 256) {
        throw TUsageError{"--jobs: expected a number from 1 to 256, got \"" + text + "\""};
      }
      opts.Jobs = std::stoi(text);
    }
    else if (arg == "--cert-warn-days")
      opts.Limits.CertWarnDays = ParseDays(arg, checkedValue());
    else if (arg == "--cert-crit-days")
      opts.Limits.CertCritDays = ParseDays(arg, checkedValue());
    else if (arg == "--warn-time")
      opts.Limits.WarnSeconds = ParseSeconds(arg, checkedValue());
    else if (arg == "--crit-time")
      opts.Limits.CritSeconds = ParseSeconds(arg, checkedValue());
    else if (arg == "--stop-after") {
      const std::string text = checkedValue();
      qvx::TStopLevel level{};
      if (!qvx::ParseProbeLevel(text, level)) {
        throw TUsageError{"--stop-after: expected connect, tls, ehlo, auth or rcpt, got \"" + text +
                          "\""};
      }
      opts.StopAfter = level;
    } else if (arg == "--connect-timeout")
      opts.ConnectTimeout = ParseMilliseconds(arg, checkedValue(), 0);
    else if (arg == "--timeout")
      opts.Timeout = ParseMilliseconds(arg, checkedValue(), 1);
    else if (arg == "--ca-file") {
      opts.CaFile = value();
      if (opts.CaFile->empty() || !std::ifstream(*opts.CaFile)) {
        throw TUsageError{"--ca-file: cannot read \"" + *opts.CaFile + "\""};
      }
    } else if (arg == "--cert" || arg == "--key") {
      std::string path = value();
      if (path.empty() || !std::ifstream(path)) {
        throw TUsageError{std::string(arg) + ": cannot read \"" + path + "\""};
      }
      (arg == "--cert" ? opts.ClientCert : opts.ClientKey) = std::move(path);
    } else if (arg == "--key-password-stdin") {
      flag(opts.KeyPasswordFromStdin);
    } else if (arg == "--sni") {
      opts.Sni = checkedValue();
      if (opts.Sni->empty()) throw TUsageError{"--sni: the name is empty"};
    }
    else {
      bool known = false;
      for (const TFieldOption& option : kFieldOptions) {
        if (arg != option.Name) continue;
        opts.Fields.emplace_back(option.Field, checkedValue());
        known = true;
        break;
      }
      if (!known) {
        throw TUsageError{arg.starts_with("-") ? "unknown option " + std::string(arg)
                                               : "unexpected argument " + std::string(arg)};
      }
    }
  }
  CheckProxyOptions(opts);
  CheckMonitoringOptions(opts);
  if (opts.EachGiven && opts.Each.empty()) throw TUsageError{"--each needs at least one file"};
  if (opts.EachGiven && opts.SettingsPath) {
    throw TUsageError{"--each and --settings cannot be used together: --each names the files"};
  }
  if (opts.Jobs && !opts.EachGiven) throw TUsageError{"--jobs needs --each"};
  if (opts.ClientKey && !opts.ClientCert) throw TUsageError{"--key needs --cert"};
  if (opts.KeyPasswordFromStdin && !opts.ClientCert) {
    throw TUsageError{"--key-password-stdin needs --cert"};
  }
  if (opts.ClientCert && IsPkcs12(*opts.ClientCert) && opts.ClientKey) {
    throw TUsageError{"--key: a PKCS#12 file holds its key; give --cert alone"};
  }
  if (opts.PasswordFromStdin && opts.TokenFromStdin) {
    throw TUsageError{"--password-stdin and --oauth2-token-stdin cannot be used together: a token "
                      "login sends no password"};
  }
  return opts;
}

// The secrets named by `options` from standard input, one line each and in that order; the final
// LF (or CR LF) of a line is not part of its secret. Standard input must hold exactly these
// lines (the last one may lack its LF); an error names the option whose line is at fault.
std::vector<std::string> ReadSecretsFromStdin(const std::vector<std::string_view>& options) {
  if (options.empty()) return {};
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string first(options.front());
  char buf[4096];
  std::string text;
  // Sized once: growing would leave copies of the secrets in freed buffers.
  text.reserve(kLimit + sizeof buf);
  qvx::TWipeOnExit wipeText(text);
  struct TWipeBuffer {
    char* Bytes;
    std::size_t Size;
    ~TWipeBuffer() { ::explicit_bzero(Bytes, Size); }
  } wipeBuf{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TUsageError{first + ": standard input cannot be read"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) throw TUsageError{first + ": the input is too long"};
  }
  std::vector<std::string> secrets;
  secrets.reserve(options.size());
  std::size_t pos = 0;
  for (std::string_view option : options) {
    if (pos >= text.size() && !(secrets.empty() && text.empty())) {
      throw TUsageError{std::string(option) + ": standard input ended before its line"};
    }
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.pop_back();
    if (HoldsLineBreakOrNul(line)) {
      qvx::WipeSecret(line);
      throw TUsageError{std::string(option) + ": the password holds a line break or a zero byte"};
    }
    // An empty line is a mistake (an unset variable in "printf '%s\n' "$PW""), never a password
    // meant to be empty.
    if (line.empty() && option == "--password-stdin") {
      throw TUsageError{"--password-stdin: the password line on standard input is empty"};
    }
    if (line.empty() && option == "--key-password-stdin") {
      throw TUsageError{"--key-password-stdin: the pass phrase line on standard input is empty"};
    }
    if (option == "--oauth2-token-stdin" && !qvx::TokenFitsExchange(line)) {
      qvx::WipeSecret(line);
      throw TUsageError{"--oauth2-token-stdin: the token line is empty, longer than 16 KiB or holds "
                        "a space or a character other than printable ASCII"};
    }
    secrets.push_back(line);
    qvx::WipeSecret(line);
  }
  if (pos < text.size()) {
    throw TUsageError{std::string(options.back()) +
                      ": standard input holds more lines than there are passwords to read"};
  }
  return secrets;
}

// The proxy settings of the options for the run's socket; unset when no proxy was asked for.
qvx::TDeliveryOptions ProxyDeliveryOptions(const TOptions& opts, const std::string& socksPassword,
                                           const std::string& proxyPassword) {
  qvx::TDeliveryOptions delivery;
  if (opts.Socks) {
    const std::string version = opts.SocksVersion.value_or("5");
    // The password by reference: the caller's copy is the one wiped when the run ends.
    delivery.Configure = [endpoint = *opts.Socks, version, user = opts.SocksUser.value_or(""),
                          &socksPassword](qvx::TSMTPSend& smtp) {
      qvx::TTCPBlockSocket& sock = smtp.Sock();
      sock.SocksIP = endpoint.Host;
      sock.SocksPort = endpoint.Port;
      sock.SocksType = version == "5" ? qvx::ST_Socks5 : qvx::ST_Socks4;
      // Plain SOCKS 4 carries only an IPv4 address, so the name is resolved here first.
      sock.SocksResolver = version != "4";
      sock.SocksUsername = user;
      sock.SocksPassword = socksPassword;
    };
  } else if (opts.HttpProxy) {
    delivery.Configure = [endpoint = *opts.HttpProxy, user = opts.ProxyUser.value_or(""),
                          &proxyPassword](qvx::TSMTPSend& smtp) {
      qvx::TTCPBlockSocket& sock = smtp.Sock();
      sock.HTTPTunnelIP = endpoint.Host;
      sock.HTTPTunnelPort = endpoint.Port;
      sock.HTTPTunnelUser = user;
      sock.HTTPTunnelPass = proxyPassword;
    };
  }
  return delivery;
}

void Warn(std::ostream& err, const std::string& message) {
  err << "quenvarox-cli: " << message << '\n';
}

void Warn(const std::string& message) {
  Warn(std::cerr, message);
}

// Adds the time-out and TLS settings of the options to the run's Configure hook.
void AddSessionSettings(const TOptions& opts, const std::string& keyPassword,
                        qvx::TDeliveryOptions& delivery) {
  const bool viaProxy = opts.Socks || opts.HttpProxy;
  // The pass phrase by reference: the caller's copy is the one wiped when the run ends.
  delivery.Configure = [proxy = std::move(delivery.Configure), viaProxy,
                        clientCert = opts.ClientCert, clientKey = opts.ClientKey, &keyPassword,
                        connectTimeout = opts.ConnectTimeout, timeout = opts.Timeout,
                        caFile = opts.CaFile, sni = opts.Sni,
                        insecure = opts.Insecure](qvx::TSMTPSend& smtp) {
    if (proxy) proxy(smtp);
    if (timeout) smtp.Timeout = *timeout;
    if (connectTimeout) smtp.Sock().ConnectionTimeout = *connectTimeout;
    if (viaProxy && smtp.Sock().ConnectionTimeout <= 0 && smtp.Timeout > 0) {
      // The proxy's answers are waited for like a reply: a silent or trickling proxy must not
      // hold the run longer than the server could.
      smtp.Sock().ConnectionTimeout = smtp.Timeout;
    }
    if (qvx::TCustomSSL* layer = smtp.Sock().TlsLayer()) {
      if (caFile) layer->StoreCAFile(*caFile);
      if (sni) layer->SNIHost = *sni;
      if (insecure) layer->VerifyCert = false;
      if (clientCert && IsPkcs12(*clientCert)) {
        layer->PFXfile = *clientCert;
      } else if (clientCert) {
        // Without --key the key is looked for in the certificate's own file.
        layer->CertificateFile = *clientCert;
        layer->PrivateKeyFile = clientKey.value_or(*clientCert);
      }
      if (clientCert) layer->KeyPassword = keyPassword;
    }
  };
}

// --transcript: the transcript, the certificate card and the hints on standard error.
void WriteTranscript(const qvx::TDeliveryObserver& observer, std::ostream& err) {
  for (const std::string& line : qvx::TranscriptLines(observer)) err << line << '\n';
  for (const std::string& line : qvx::CertificateCardLines(observer.Certificate()))
    err << "certificate: " << line << '\n';
  for (const std::string& hint : qvx::BuildHints(observer, kHintActions))
    err << "hint: " << hint << '\n';
  err.flush();
}

// The secrets read from standard input, shared by every account of the run; wiped at its end.
struct TSecrets {
  std::string Password;
  std::string Token;
  std::string SocksPassword;
  std::string ProxyPassword;
  std::string KeyPassword;
  TSecrets() = default;
  TSecrets(const TSecrets&) = delete;
  TSecrets& operator=(const TSecrets&) = delete;
  ~TSecrets() {
    for (std::string* secret : {&Password, &Token, &SocksPassword, &ProxyPassword, &KeyPassword})
      qvx::WipeSecret(*secret);
  }
};

void ReadSecrets(const TOptions& opts, TSecrets& out) {
  std::vector<std::string_view> secretOptions;
  if (opts.PasswordFromStdin) secretOptions.push_back("--password-stdin");
  if (opts.TokenFromStdin) secretOptions.push_back("--oauth2-token-stdin");
  if (opts.KeyPasswordFromStdin) secretOptions.push_back("--key-password-stdin");
  if (opts.SocksPasswordFromStdin) secretOptions.push_back("--socks-password-stdin");
  if (opts.ProxyPasswordFromStdin) secretOptions.push_back("--proxy-password-stdin");
  std::vector<std::string> secrets = ReadSecretsFromStdin(secretOptions);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (secretOptions[i] == "--password-stdin") out.Password = secrets[i];
    if (secretOptions[i] == "--oauth2-token-stdin") out.Token = secrets[i];
    if (secretOptions[i] == "--key-password-stdin") out.KeyPassword = secrets[i];
    if (secretOptions[i] == "--socks-password-stdin") out.SocksPassword = secrets[i];
    if (secretOptions[i] == "--proxy-password-stdin") out.ProxyPassword = secrets[i];
    qvx::WipeSecret(secrets[i]);  // copied, not moved: a moved short string leaves its bytes behind
  }
  if (out.SocksPassword.size() > 255)
    throw TUsageError{"--socks-password-stdin: longer than 255 bytes"};
}

// What one account's check ends with, beyond what it wrote.
struct TAccountOutcome {
  int ExitCode = kUsage;
  std::string Host;
  std::string Port;
  std::string FailingStage;  // the first failing stage's name; empty when none
  double Seconds = 0;
  qvx::TMonitoringStatus Monitoring;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The monitoring line of a run that ended before any session (a usage error, an unreadable
// settings file, a mail that could not be composed).
void EndUnknown(const TOptions& opts, TAccountOutcome& result, const std::string& why,
                std::ostream& out) {
  result.Monitoring = qvx::MonitoringUnknown(why);
  if (opts.Monitoring) out << result.Monitoring.Line << '\n';
}

// One account's check: the settings file at `settingsPath` (`named`: given, so it must exist)
// with the options' overrides and the secrets. Writes what the single run would write to `out`
// and `err`; usage errors of the account come back as exit status 2.
TAccountOutcome RunAccount(const TOptions& opts, const std::string& settingsPath, bool named,
                           const TSecrets& secrets, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  TAccountOutcome result;
  qvx::TSettingsValues fields;
  // Every copy of a password this function owns is wiped when the run ends, whichever way.
  qvx::TWipeOnExit wipePassword(fields.Password);
  try {
    if (named && !qvx::SettingsFileExists(settingsPath)) {
      throw TUsageError{"--settings: no file \"" + settingsPath + "\""};
    }
    const qvx::TSettingsLoadResult loaded = qvx::LoadSettings(settingsPath, fields);
    result.Host = fields.Host;
    result.Port = fields.Port;
    if (loaded.Unreadable) {
      Warn(err, loaded.Errors.front());
      EndUnknown(opts, result, loaded.Errors.front(), out);
      return result;
    }
    for (const std::string& message : loaded.Errors) Warn(err, message);
    if (loaded.PasswordWasClear) {
      // The file is attached to the mail: its clear password must leave it first.
      try {
        qvx::SaveSettings(settingsPath, fields);
      } catch (const std::exception& e) {
        const std::string message =
            std::string(e.what()) + " (the settings file holds a clear password; not sent)";
        Warn(err, message);
        EndUnknown(opts, result, message, out);
        return result;
      }
    }

    for (const auto& [field, text] : opts.Fields) fields.*field = text;
    result.Host = fields.Host;
    result.Port = fields.Port;
    if (opts.PasswordFromStdin) fields.Password = secrets.Password;
    if (opts.StartTls) fields.AutoTLS = true;
    if (opts.Tls) fields.FullSSL = true;
    if (opts.StopAfter == qvx::SL_Tls && !fields.AutoTLS && !fields.FullSSL) {
      throw TUsageError{"--stop-after tls needs --tls or --starttls"};
    }
    if (opts.StopAfter == qvx::SL_Auth && fields.UserName.empty() && fields.Password.empty() &&
        secrets.Token.empty()) {
      throw TUsageError{"--stop-after auth needs a user name, password or token"};
    }
  } catch (const TUsageError& e) {
    Warn(err, e.Message);
    EndUnknown(opts, result, e.Message, out);
    return result;
  }

  qvx::TDeliveryOptions delivery =
      ProxyDeliveryOptions(opts, secrets.SocksPassword, secrets.ProxyPassword);
  AddSessionSettings(opts, secrets.KeyPassword, delivery);
  if (!secrets.Token.empty()) delivery.OAuthToken = &secrets.Token;
  // The observer tells the exit status its stage; it changes nothing on the wire. The run hands
  // it the verdict and report.
  qvx::TDeliveryObserver observer;
  delivery.Observer = &observer;
  if (opts.Insecure && !opts.Json && !opts.Monitoring) {
    Warn(err, "warning: --insecure: the server's certificate is not verified");
  }

  qvx::TTestRunOutcome outcome;
  if (opts.StopAfter) {
    qvx::TSessionRequest request{fields.Host,    fields.Port,    fields.UserName,
                                 fields.Password, fields.AutoTLS, fields.FullSSL,
                                 fields.From,    fields.To,      fields.CC,
                                 fields.BC};
    qvx::TWipeOnExit wipeRequest(request.Password);
    outcome.PaneLines.push_back(qvx::FormatRunTime(std::time(nullptr)));
    std::vector<qvx::TReportLine> report;
    outcome.Result = qvx::RunSession(request, *opts.StopAfter, report, delivery);
    outcome.Report = qvx::RenderReport(report);
    outcome.Composed = true;
    qvx::AppendPaneText(outcome.PaneLines, outcome.Report);
    qvx::AppendPaneText(outcome.PaneLines, "Result : " + outcome.Report);
  } else {
    outcome = qvx::RunTestMail(fields, settingsPath, delivery);
  }
  result.Seconds = SecondsSince(started);
  int rc = kAccepted;
  if (!outcome.Composed) {
    rc = kUsage;
  } else {
    // An accepted mail still fails when the STARTTLS asked for was missing (it went in clear);
    // a failed run never exits 0, even when the observer could not name its stage.
    rc = qvx::StageExitCode(observer.FailingStage());
    if (!outcome.Result && rc == kAccepted) rc = qvx::StageRow(qvx::SK_Other).ExitCode;
    if (const std::optional<qvx::TStageKind> failing = observer.FailingStage())
      result.FailingStage = qvx::StageName(*failing);
  }
  result.ExitCode = rc;
  if (opts.Transcript) WriteTranscript(observer, err);
  if (opts.Monitoring && outcome.Composed) {
    const std::string failure = rc != kAccepted ? qvx::FailureText(observer) : std::string();
    const std::string what =
        opts.StopAfter ? std::string("probe up to ") + qvx::StopLevelName(*opts.StopAfter) + " passed"
                       : std::string("mail accepted");
    result.Monitoring = qvx::MonitoringStatus(
        fields.Host + ":" + fields.Port, what, failure,
        qvx::MonitoringFigures(observer, result.Seconds, std::time(nullptr)), opts.Limits);
    out << result.Monitoring.Line << '\n';
  } else if (opts.Json && outcome.Composed) {
    qvx::TDiagnosticsRun run;
    run.Host = fields.Host;
    run.Port = fields.Port;
    run.AutoTls = fields.AutoTLS;
    run.FullSsl = fields.FullSSL;
    run.StopAfter = opts.StopAfter ? qvx::StopLevelName(*opts.StopAfter) : "";
    run.Insecure = opts.Insecure;
    run.ExitCode = rc;
    if (opts.EachGiven) run.Settings = settingsPath;
    out << qvx::DiagnosticsJson(observer, run, kHintActions);
  } else if (!opts.Json && !opts.Monitoring) {
    for (const std::string& line : outcome.PaneLines) out << line << '\n';
  }
  out.flush();
  if (!outcome.Composed) {
    Warn(err, outcome.Error);
    EndUnknown(opts, result, outcome.Error, out);
    result.ExitCode = kUsage;
  }
  return result;
}

// The outcome record a child hands back: exit status, host, port, failing stage, seconds,
// monitoring state and line.
std::string OutcomeRecord(const TAccountOutcome& o) {
  std::string record;
  qvx::cli::AppendField(record, std::to_string(o.ExitCode));
  qvx::cli::AppendField(record, o.Host);
  qvx::cli::AppendField(record, o.Port);
  qvx::cli::AppendField(record, o.FailingStage);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", o.Seconds);
  qvx::cli::AppendField(record, seconds);
  qvx::cli::AppendField(record, std::to_string(o.Monitoring.State));
  qvx::cli::AppendField(record, o.Monitoring.Line);
  return record;
}

struct TEachAccount {
  std::string File;
  int ExitCode = 1;
  std::string Host;
  std::string Port;
  std::string FailingStage;
  std::string Seconds;
  qvx::TMonitoringState State = qvx::MS_Unknown;
  std::string MonitoringLine;
  std::string Out;
  std::string Err;
};

TEachAccount ReadAccount(const std::string& file, const qvx::cli::TChildResult& child) {
  TEachAccount a;
  a.File = file;
  a.Out = child.Out;
  a.Err = child.Err;
  std::vector<std::string> f;
  if (!qvx::cli::SplitFields(child.Record, f) || f.size() != 7) {
    // The child ended before it could tell its outcome (a signal, say).
    a.ExitCode = child.Status == 0 ? 1 : child.Status;
    a.FailingStage = "other";
    a.MonitoringLine = qvx::MonitoringUnknown(file + ": the check ended without a result").Line;
    return a;
  }
  a.ExitCode = std::atoi(f[0].c_str());
  a.Host = f[1];
  a.Port = f[2];
  a.FailingStage = f[3];
  a.Seconds = f[4];
  const int state = std::atoi(f[5].c_str());
  a.State = state >= 0 && state <= 3 ? static_cast<qvx::TMonitoringState>(state) : qvx::MS_Unknown;
  a.MonitoringLine = f[6];
  return a;
}

// --each: every settings file checked in a child process of its own (cli/each.h says why),
// at most --jobs at once; then one summary line per account in the order given, and the pane
// lines of the failed ones (or a JSON array, or the monitoring lines).
int RunEach(const TOptions& opts, TSecrets& secrets) {
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  const std::size_t jobs = opts.Jobs ? static_cast<std::size_t>(*opts.Jobs) : std::min(cores, 8u);
  const std::vector<qvx::cli::TChildResult> children = qvx::cli::RunInChildren(
      opts.Each.size(), jobs, [&](std::size_t index, int recordFd) {
        const TAccountOutcome outcome =
            RunAccount(opts, opts.Each[index], true, secrets, std::cout, std::cerr);
        // This process's copies of the secrets go before it ends (the parent wipes its own).
        for (std::string* secret : {&secrets.Password, &secrets.Token, &secrets.SocksPassword,
                                    &secrets.ProxyPassword, &secrets.KeyPassword})
          qvx::WipeSecret(*secret);
        const std::string record = OutcomeRecord(outcome);
        std::size_t written = 0;
        while (written < record.size()) {
          const ssize_t n = ::write(recordFd, record.data() + written, record.size() - written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          written += static_cast<std::size_t>(n);
        }
        return outcome.ExitCode;
      });
  std::vector<TEachAccount> accounts;
  for (std::size_t i = 0; i < children.size(); ++i)
    accounts.push_back(ReadAccount(opts.Each[i], children[i]));

  // Each account's standard error (warnings, transcript) under its own heading.
  for (const TEachAccount& a : accounts)
    if (!a.Err.empty()) std::cerr << "=== " << a.File << " ===\n" << a.Err;
  std::cerr.flush();

  if (opts.Monitoring) {
    qvx::TMonitoringState worst = qvx::MS_Ok;
    std::size_t ok = 0;
    std::string notOk;
    std::size_t counts[4] = {};
    for (const TEachAccount& a : accounts) {
      worst = qvx::WorseState(worst, a.State);
      ++counts[a.State];
      if (a.State == qvx::MS_Ok) {
        ++ok;
      } else {
        notOk += (notOk.empty() ? "" : ", ") + a.File + " " + qvx::MonitoringStateName(a.State);
      }
    }
    std::cout << "SMTP " << qvx::MonitoringStateName(worst) << " - " << ok << " of "
              << accounts.size() << " accounts OK" << (notOk.empty() ? "" : ", not: " + notOk)
              << " | accounts=" << accounts.size() << " ok=" << counts[qvx::MS_Ok]
              << " warning=" << counts[qvx::MS_Warning] << " critical=" << counts[qvx::MS_Critical]
              << " unknown=" << counts[qvx::MS_Unknown] << '\n';
    for (const TEachAccount& a : accounts) std::cout << a.File << ": " << a.MonitoringLine << '\n';
    std::cout.flush();
    return worst;
  }

  int rc = kAccepted;
  for (const TEachAccount& a : accounts)
    if (a.ExitCode != kAccepted) {
      rc = a.ExitCode;
      break;
    }
  if (opts.Json) {
    std::cout << "[";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const TEachAccount& a = accounts[i];
      std::string doc = a.Out;
      while (!doc.empty() && (doc.back() == '\n' || doc.back() == ' ')) doc.pop_back();
      if (doc.empty()) {
        // No document (a usage error of its own): the account is still in the array.
        qvx::TJsonWriter json;
        json.BeginObject();
        json.Field("settings", a.File);
        json.Key("verdict").BeginObject();
        json.Field("ok", false).Field("exit_code", a.ExitCode);
        json.EndObject();
        json.EndObject();
        doc = json.Text();
        while (!doc.empty() && doc.back() == '\n') doc.pop_back();
      }
      std::cout << (i == 0 ? "\n" : ",\n") << doc;
    }
    std::cout << "\n]\n";
    std::cout.flush();
    return rc;
  }

  for (const TEachAccount& a : accounts) {
    const std::string target = a.Host.empty() && a.Port.empty() ? "-" : a.Host + ":" + a.Port;
    const std::string verdict =
        a.ExitCode == kAccepted ? "passed" : "failed (exit " + std::to_string(a.ExitCode) + ")";
    std::cout << a.File << "  " << target << "  " << verdict << "  "
              << (a.FailingStage.empty() ? "-" : a.FailingStage) << "  "
              << (a.Seconds.empty() ? "-" : a.Seconds + " s") << '\n';
  }
  for (const TEachAccount& a : accounts) {
    if (a.ExitCode == kAccepted) continue;
    std::cout << "\n=== " << a.File << " ===\n" << a.Out;
  }
  std::cout.flush();
  return rc;
}

int Run(int argc, char** argv) {
  TOptions opts = ParseOptions(argc, argv);
  if (opts.Help) {
    std::cout << kUsageText << ExitStatusText();
    return kAccepted;
  }
  TSecrets secrets;
  ReadSecrets(opts, secrets);
  if (opts.EachGiven) return RunEach(opts, secrets);
  const TAccountOutcome result =
      RunAccount(opts, opts.SettingsPath.value_or(qvx::SettingsFilePath()),
                 opts.SettingsPath.has_value(), secrets, std::cout, std::cerr);
  if (opts.Monitoring) return result.Monitoring.State;
  return result.ExitCode;
}

// --monitoring asked for, seen before the options are parsed: a usage error must be told as a
// monitoring system reads it too.
bool MonitoringAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--monitoring") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::StartUp();
  const bool monitoring = MonitoringAsked(argc, argv);
  auto fail = [&](const std::string& message, bool usage) {
    Warn(message);
    if (monitoring) {
      std::cout << qvx::MonitoringUnknown(message).Line << '\n';
      return static_cast<int>(qvx::MS_Unknown);
    }
    if (usage) std::cerr << "Try 'quenvarox-cli --help'.\n";
    return kUsage;
  };
  try {
    const int rc = Run(argc, argv);
    qvx::ShutDown();
    return rc;
  } catch (const TUsageError& e) {
    return fail(e.Message, true);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for this run", false);
  } catch (const std::exception& e) {
    return fail(e.what(), false);
  }
}
