// quenvarox-cli: the window's test run without a window. Prints exactly the lines the report
// pane would show on standard output and the hints of a failed run on standard error (unless
// --quiet); one exit status per first failing stage, 2 for a usage error or a mail that could
// not be composed (see CliUsageText). Diagnostics on request: the masked transcript, one JSON
// document, probes that send no mail (with a server summary after ehlo and tls); for
// administrators a monitoring status line and many accounts in one run (--each). The command
// line itself is read by cli/options.h.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "cli/each.h"
#include "cli/message_json.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "codec/strutil.h"
#include "diag/diagnostics.h"
#include "diag/json_writer.h"
#include "diag/monitoring.h"
#include "diag/report.h"
#include "diag/server_summary.h"
#include "dispatch/session_runner.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace {

constexpr int kAccepted = qvx::kCliAccepted;
constexpr int kUsage = qvx::kCliUsage;

using qvx::TUsageError;
using TOptions = qvx::TCliOptions;

// The command line's words for what a hint advises.
const qvx::THintActions kHintActions{
    "use --tls",
    "use --starttls instead of --tls",
    "add --starttls",
    "name its certificate authority with --ca-file",
    "Send a full host name with --ehlo NAME",
};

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
                        qvx::TDeliveryOptions& delivery, qvx::TProgressLine* progress) {
  const bool viaProxy = opts.Socks || opts.HttpProxy;
  // The pass phrase by reference: the caller's copy is the one wiped when the run ends.
  delivery.Configure = [proxy = std::move(delivery.Configure), viaProxy,
                        clientCert = opts.ClientCert, clientKey = opts.ClientKey, &keyPassword,
                        connectTimeout = opts.ConnectTimeout, timeout = opts.Timeout,
                        caFile = opts.CaFile, sni = opts.Sni, insecure = opts.Insecure,
                        ehlo = opts.EhloName, progress](qvx::TSMTPSend& smtp) {
    if (proxy) proxy(smtp);
    if (ehlo) smtp.SystemName = *ehlo;
    if (progress != nullptr) smtp.Trace = progress;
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
      if (clientCert && qvx::IsPkcs12Path(*clientCert)) {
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

// --transcript: the transcript and the certificate card on standard error.
void WriteTranscript(const qvx::TDeliveryObserver& observer, std::ostream& err) {
  // Written in blocks: standard error is unbuffered, and a run with many recipients has
  // hundreds of thousands of lines.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string text;
  auto add = [&](std::string_view prefix, const std::string& line) {
    text.append(prefix).append(line).append(1, '\n');
    if (text.size() >= kBlock) {
      err << text;
      text.clear();
    }
  };
  for (const std::string& line : qvx::TranscriptLines(observer)) add("", line);
  for (const std::string& line : qvx::CertificateCardLines(observer.Certificate()))
    add("certificate: ", line);
  err << text;
  err.flush();
}

// The hints on standard error, one a line: the cause and the next step of a run that failed.
void WriteHints(const qvx::TDeliveryObserver& observer, std::ostream& err) {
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
  const std::vector<std::string_view> secretOptions = opts.SecretOptions();
  std::vector<std::string> secrets = qvx::ReadSecretLines(STDIN_FILENO, secretOptions);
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
      throw TUsageError{std::string(opts.EachGiven ? "--each" : "--settings") + ": no file \"" +
                        settingsPath + "\""};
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
  // Standard error shows the progress of a large message when it is a terminal.
  qvx::TProgressLine progress(STDERR_FILENO);
  AddSessionSettings(opts, secrets.KeyPassword, delivery, opts.Quiet ? nullptr : &progress);
  if (!secrets.Token.empty()) delivery.OAuthToken = &secrets.Token;
  // A check no person watches: its mail says so, and vacation responders keep quiet.
  delivery.AutoSubmitted = opts.Monitoring || opts.EachGiven;
  if (opts.EhloName) delivery.EhloName = *opts.EhloName;  // the Message-ID's domain may be it
  // The observer tells the exit status its stage; it changes nothing on the wire. The run hands
  // it the verdict and report.
  qvx::TDeliveryObserver observer;
  delivery.Observer = &observer;
  if (opts.Insecure && !opts.Json && !opts.Monitoring) {
    Warn(err, "warning: --insecure: the server's certificate is not verified");
  }

  qvx::TTestRunOutcome outcome;
  if (opts.StopAfter) {
    qvx::TSessionRequest request{fields.Host,    fields.Port,    fields.UserName, fields.Password,
                                 fields.AutoTLS, fields.FullSSL, fields.From,     fields.To,
                                 fields.CC,      fields.BC};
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
  // The JSON document carries the hints itself, and a monitoring check says one line;
  // --transcript shows them whatever --quiet says.
  if (outcome.Composed && (opts.Transcript || (!opts.Json && !opts.Monitoring && !opts.Quiet)))
    WriteHints(observer, err);
  if (opts.Monitoring && outcome.Composed) {
    const std::string failure = rc != kAccepted ? qvx::FailureText(observer) : std::string();
    const std::string what = opts.StopAfter ? std::string("probe up to ") +
                                                  qvx::StopLevelName(*opts.StopAfter) + " passed"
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
    out << qvx::cli::WithMessageId(qvx::DiagnosticsJson(observer, run, kHintActions),
                                   outcome.MessageId);
  } else if (!opts.Json && !opts.Monitoring) {
    for (const std::string& line : outcome.PaneLines) out << line << '\n';
    // What an administrator looks at first, after the pane lines.
    if (outcome.Composed && (opts.StopAfter == qvx::SL_Ehlo || opts.StopAfter == qvx::SL_Tls)) {
      out << '\n';
      for (const std::string& line : qvx::ServerSummaryLines(observer, std::time(nullptr)))
        out << line << '\n';
    }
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
  const std::vector<qvx::cli::TChildResult> children =
      qvx::cli::RunInChildren(opts.Each.size(), jobs, [&](std::size_t index, int recordFd) {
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
  const TOptions opts = qvx::ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (opts.Help) {
    std::cout << qvx::CliUsageText();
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
