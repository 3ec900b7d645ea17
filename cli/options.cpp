#include "cli/options.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include "codec/strutil.h"
#include "diag/stage_table.h"
#include "net/resolve.h"
#include "smtp/oauth.h"

namespace qvx {

namespace {

constexpr const char* kUsageHead =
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
    "  --ehlo NAME       the name sent in EHLO and HELO (default: this computer's host name)\n"
    "  --quiet           no hints (and no progress line) on standard error: the pane lines\n"
    "                    alone\n"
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
    "  (by default, when a run fails, hints on standard error name the cause and the next\n"
    "  step, one per line after \"hint: \"; standard output holds the pane lines only; while\n"
    "  a message over 1 MiB goes out, a progress line when standard error is a terminal)\n"
    "  --transcript              write the session to standard error: every line sent (C:) and\n"
    "                            received (S:), connection and TLS events, with the time since\n"
    "                            the start; then the server's certificate and the hints.\n"
    "                            Passwords, AUTH responses and the message itself never show\n"
    "                            (****, or their size)\n"
    "  --json                    print one JSON document instead of the pane lines: stages\n"
    "                            (command, reply code, enhanced code, its text and the\n"
    "                            registry's, reply lines, duration), TLS summary, certificate,\n"
    "                            server summary, hints, transcript, verdict\n"
    "  --stop-after LEVEL        probe without sending a mail; LEVEL is one of\n"
    "                              connect  open the TCP connection, send nothing\n"
    "                              tls      up to the TLS handshake (needs --tls or --starttls)\n"
    "                              ehlo     up to EHLO (no login), then QUIT\n"
    "                              auth     up to a successful login (needs --user, a\n"
    "                                       password or a token), then QUIT\n"
    "                              rcpt     MAIL FROM and RCPT TO, then RSET and QUIT\n"
    "                            after tls and ehlo, a summary of the server follows the pane\n"
    "                            lines: its greeting, what EHLO offered before and after TLS\n"
    "                            (SIZE, STARTTLS, AUTH), the TLS session and its certificate\n"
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
    "                              printf '%s\\n' \"$PW\" | quenvarox-cli --settings relay.txt\n"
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
    "pass phrase (--key-password-stdin), then the proxy password. The lines must be exactly\n"
    "those.\n"
    "\n"
    "A field given here overrides the one from the settings file.\n"
    "\n"
    "Exit status, one code per first failing stage so that scripts can tell them apart (a\n"
    "reply that never comes or is cut off fails its stage as a refusal does):\n";

// The exit status lines of the usage text: the two of this program and one per stage that owns
// a code, in the order of the codes.
std::string ExitStatusText() {
  std::vector<std::pair<int, std::string>> codes = {
      {kCliAccepted, "accepted (a probe: every step up to its level succeeded)"},
      {kCliUsage, "usage error, or the mail could not be composed"}};
  for (const TStageRow& row : StageTable())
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

// Options that take a value and the field they fill. Proxy options can join this table.
struct TFieldOption {
  std::string_view Name;
  std::string TSettingsValues::*Field;
};
constexpr TFieldOption kFieldOptions[] = {
    {"--user", &TSettingsValues::UserName}, {"--from", &TSettingsValues::From},
    {"--to", &TSettingsValues::To},         {"--cc", &TSettingsValues::CC},
    {"--bcc", &TSettingsValues::BC},        {"--subject", &TSettingsValues::Subject},
    {"--body", &TSettingsValues::Body},
};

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
  if (ReadPortText(text, IPPROTO_TCP, SOCK_STREAM) < 1) {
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
    throw TUsageError{std::string(option) +
                      ": expected seconds above 0 (such as 2 or 0.5), got \"" + text + "\""};
  }
  return value;
}

// The options of the four administrators' features, each only with what it needs.
void CheckFeatureOptions(const TCliOptions& opts) {
  const TMonitoringLimits& l = opts.Limits;
  if (!opts.Monitoring && (l.CertWarnDays || l.CertCritDays || l.WarnSeconds || l.CritSeconds)) {
    throw TUsageError{
        "--cert-warn-days, --cert-crit-days, --warn-time and --crit-time need "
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
  if (opts.PasswordFromStdin && opts.TokenFromStdin) {
    throw TUsageError{
        "--password-stdin and --oauth2-token-stdin cannot be used together: a token "
        "login sends no password"};
  }
  if (opts.ClientKey && !opts.ClientCert) throw TUsageError{"--key needs --cert"};
  if (opts.KeyPasswordFromStdin && !opts.ClientCert) {
    throw TUsageError{"--key-password-stdin needs --cert"};
  }
  if (opts.ClientCert && IsPkcs12Path(*opts.ClientCert) && opts.ClientKey) {
    throw TUsageError{"--key: a PKCS#12 file holds its key; give --cert alone"};
  }
  if (opts.EachGiven && opts.Each.empty()) throw TUsageError{"--each needs at least one file"};
  if (opts.EachGiven && opts.SettingsPath) {
    throw TUsageError{"--each and --settings cannot be used together: --each names the files"};
  }
  if (opts.Jobs && !opts.EachGiven) throw TUsageError{"--jobs needs --each"};
}

// Proxy options only make sense with their proxy, and one proxy at a time.
void CheckProxyOptions(const TCliOptions& opts) {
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

}  // namespace

std::string CliUsageText() {
  return kUsageHead + ExitStatusText();
}

TCliOptions ParseCliOptions(const std::vector<std::string>& args) {
  TCliOptions opts;
  const std::size_t count = args.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return std::string(*inlineValue);
      if (i + 1 >= count) throw TUsageError{std::string(arg) + " needs a value"};
      return args[++i];
    };
    auto flag = [&](bool& target) {
      if (inlineValue) throw TUsageError{std::string(arg) + " takes no value"};
      target = true;
    };
    auto checkedValue = [&]() -> std::string {
      std::string text = value();
      if (HasLineBreakOrNul(text)) {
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
      opts.Fields.emplace_back(&TSettingsValues::Host, ParseHost(checkedValue()));
    else if (arg == "--port")
      opts.Fields.emplace_back(&TSettingsValues::Port, ParsePort(checkedValue()));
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
    else if (arg == "--quiet")
      flag(opts.Quiet);
    else if (arg == "--ehlo") {
      // One word on the EHLO line: a space would smuggle in a parameter, a line break a command.
      opts.EhloName = value();
      if (opts.EhloName->empty() ||
          opts.EhloName->find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
        throw TUsageError{"--ehlo: the name is empty or holds a space, CR, LF or NUL"};
      }
    } else if (arg == "--monitoring") {
      flag(opts.Monitoring);
    } else if (arg == "--cert-warn-days")
      opts.Limits.CertWarnDays = ParseDays(arg, checkedValue());
    else if (arg == "--cert-crit-days")
      opts.Limits.CertCritDays = ParseDays(arg, checkedValue());
    else if (arg == "--warn-time")
      opts.Limits.WarnSeconds = ParseSeconds(arg, checkedValue());
    else if (arg == "--crit-time")
      opts.Limits.CritSeconds = ParseSeconds(arg, checkedValue());
    else if (arg == "--each") {
      if (inlineValue) throw TUsageError{"--each takes the files after it, not after \"=\""};
      opts.EachGiven = true;
      while (i + 1 < count && !std::string_view(args[i + 1]).starts_with("--"))
        opts.Each.push_back(args[++i]);
    } else if (arg == "--jobs") {
      const std::string text = checkedValue();
      const bool digits = !text.empty() && text.size() <= 3 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(text) < 1 || std::stoi(text) > 256) {
        throw TUsageError{"--jobs: expected a number from 1 to 256, got \"" + text + "\""};
      }
      opts.Jobs = std::stoi(text);
    } else if (arg == "--cert" || arg == "--key") {
      std::string path = value();
      if (path.empty() || !std::ifstream(path)) {
        throw TUsageError{std::string(arg) + ": cannot read \"" + path + "\""};
      }
      (arg == "--cert" ? opts.ClientCert : opts.ClientKey) = std::move(path);
    } else if (arg == "--key-password-stdin") {
      flag(opts.KeyPasswordFromStdin);
    } else if (arg == "--stop-after") {
      const std::string text = checkedValue();
      TStopLevel level{};
      if (!ParseProbeLevel(text, level)) {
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
    } else if (arg == "--sni") {
      opts.Sni = checkedValue();
      if (opts.Sni->empty()) throw TUsageError{"--sni: the name is empty"};
    } else {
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
  CheckFeatureOptions(opts);
  return opts;
}

std::vector<std::string_view> TCliOptions::SecretOptions() const {
  std::vector<std::string_view> options;
  if (PasswordFromStdin) options.push_back("--password-stdin");
  if (TokenFromStdin) options.push_back("--oauth2-token-stdin");
  if (KeyPasswordFromStdin) options.push_back("--key-password-stdin");
  if (SocksPasswordFromStdin) options.push_back("--socks-password-stdin");
  if (ProxyPasswordFromStdin) options.push_back("--proxy-password-stdin");
  return options;
}

bool IsPkcs12Path(const std::string& path) {
  const std::string upper = UpperAscii(path);
  return upper.ends_with(".P12") || upper.ends_with(".PFX");
}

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

std::vector<std::string> SplitSecretLines(const std::string& text,
                                          const std::vector<std::string_view>& options) {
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
    if (HasLineBreakOrNul(line)) {
      WipeSecret(line);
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
    if (option == "--oauth2-token-stdin" && !TokenFitsExchange(line)) {
      WipeSecret(line);
      throw TUsageError{
          "--oauth2-token-stdin: the token line is empty, longer than 16 KiB or holds "
          "a space or a character other than printable ASCII"};
    }
    secrets.push_back(line);
    WipeSecret(line);
  }
  if (pos < text.size()) {
    throw TUsageError{std::string(options.back()) +
                      ": standard input holds more lines than there are passwords to read"};
  }
  return secrets;
}

std::vector<std::string> ReadSecretLines(int fd, const std::vector<std::string_view>& options) {
  if (options.empty()) return {};
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string first(options.front());
  char buf[4096];
  std::string text;
  // Sized once: growing would leave copies of the secrets in freed buffers.
  text.reserve(kLimit + sizeof buf);
  TWipeOnExit wipeText(text);
  struct TWipeBuffer {
    char* Bytes;
    std::size_t Size;
    ~TWipeBuffer() { ::explicit_bzero(Bytes, Size); }
  } wipeBuf{buf, sizeof buf};
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TUsageError{first + ": standard input cannot be read"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) throw TUsageError{first + ": the input is too long"};
  }
  return SplitSecretLines(text, options);
}

}  // namespace qvx
