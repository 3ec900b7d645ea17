// quenvarox-cli: the window's test run without a window. Prints exactly the lines the report
// pane would show on standard output and the hints of a failed run on standard error (unless
// --quiet); one exit status per first failing stage, 2 for a usage error or a mail that could
// not be composed (see CliUsageText). Diagnostics on request: the masked transcript, one JSON
// document, probes that send no mail (with a server summary after ehlo and tls). The command
// line itself is read by cli/options.h.

#include <unistd.h>

#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "app/testrun.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "codec/strutil.h"
#include "dispatch/diagnostics.h"
#include "dispatch/report.h"
#include "dispatch/server_summary.h"
#include "dispatch/session_runner.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace {

constexpr int kAccepted = qvx::kCliAccepted;
constexpr int kUsage = qvx::kCliUsage;

// The command line's words for what a hint advises.
const qvx::THintActions kHintActions{
    "use --tls",
    "use --starttls instead of --tls",
    "add --starttls",
    "name its certificate authority with --ca-file",
    "Send a full host name with --ehlo NAME",
};

// The proxy settings of the options for the run's socket; unset when no proxy was asked for.
qvx::TDeliveryOptions ProxyDeliveryOptions(const qvx::TCliOptions& opts,
                                           const std::string& socksPassword,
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

void Warn(const std::string& message) {
  std::cerr << "quenvarox-cli: " << message << '\n';
}

// Adds the time-out and TLS settings of the options to the run's Configure hook.
void AddSessionSettings(const qvx::TCliOptions& opts, qvx::TDeliveryOptions& delivery,
                        qvx::TProgressLine* progress) {
  const bool viaProxy = opts.Socks || opts.HttpProxy;
  delivery.Configure = [proxy = std::move(delivery.Configure), viaProxy,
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
    }
  };
}

// --transcript: the transcript and the certificate card on standard error.
void WriteTranscript(const qvx::TDeliveryObserver& observer) {
  for (const std::string& line : qvx::TranscriptLines(observer)) std::cerr << line << '\n';
  for (const std::string& line : qvx::CertificateCardLines(observer.Certificate()))
    std::cerr << "certificate: " << line << '\n';
  std::cerr.flush();
}

// The hints on standard error, one a line: the cause and the next step of a run that failed.
void WriteHints(const qvx::TDeliveryObserver& observer) {
  for (const std::string& hint : qvx::BuildHints(observer, kHintActions))
    std::cerr << "hint: " << hint << '\n';
  std::cerr.flush();
}

int Run(int argc, char** argv) {
  const qvx::TCliOptions opts =
      qvx::ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (opts.Help) {
    std::cout << qvx::CliUsageText();
    return kAccepted;
  }

  qvx::TSettingsValues fields;
  // Every copy of a password this function owns is wiped when the run ends, whichever way.
  qvx::TWipeOnExit wipePassword(fields.Password);
  std::string settingsPath = opts.SettingsPath.value_or(qvx::SettingsFilePath());
  if (opts.SettingsPath && !qvx::SettingsFileExists(settingsPath)) {
    throw qvx::TUsageError{"--settings: no file \"" + settingsPath + "\""};
  }
  const qvx::TSettingsLoadResult loaded = qvx::LoadSettings(settingsPath, fields);
  if (loaded.Unreadable) {
    Warn(loaded.Errors.front());
    return kUsage;
  }
  for (const std::string& message : loaded.Errors) Warn(message);
  if (loaded.PasswordWasClear) {
    // The file is attached to the mail: its clear password must leave it first.
    try {
      qvx::SaveSettings(settingsPath, fields);
    } catch (const std::exception& e) {
      Warn(std::string(e.what()) + " (the settings file holds a clear password; not sent)");
      return kUsage;
    }
  }

  for (const auto& [field, text] : opts.Fields) fields.*field = text;
  const std::vector<std::string_view> secretOptions = opts.SecretOptions();
  std::vector<std::string> secrets = qvx::ReadSecretLines(STDIN_FILENO, secretOptions);
  std::string socksPassword;
  std::string proxyPassword;
  qvx::TWipeOnExit wipeSocks(socksPassword);
  qvx::TWipeOnExit wipeProxy(proxyPassword);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (secretOptions[i] == "--password-stdin") fields.Password = secrets[i];
    if (secretOptions[i] == "--socks-password-stdin") socksPassword = secrets[i];
    if (secretOptions[i] == "--proxy-password-stdin") proxyPassword = secrets[i];
    qvx::WipeSecret(secrets[i]);  // copied, not moved: a moved short string leaves its bytes behind
  }
  if (socksPassword.size() > 255)
    throw qvx::TUsageError{"--socks-password-stdin: longer than 255 bytes"};
  if (opts.StartTls) fields.AutoTLS = true;
  if (opts.Tls) fields.FullSSL = true;
  if (opts.StopAfter == qvx::SL_Tls && !fields.AutoTLS && !fields.FullSSL) {
    throw qvx::TUsageError{"--stop-after tls needs --tls or --starttls"};
  }
  if (opts.StopAfter == qvx::SL_Auth && fields.UserName.empty() && fields.Password.empty()) {
    throw qvx::TUsageError{"--stop-after auth needs a user name or password"};
  }

  qvx::TDeliveryOptions delivery = ProxyDeliveryOptions(opts, socksPassword, proxyPassword);
  // Standard error shows the progress of a large message when it is a terminal.
  qvx::TProgressLine progress(STDERR_FILENO);
  AddSessionSettings(opts, delivery, opts.Quiet ? nullptr : &progress);
  // The observer tells the exit status its stage; it changes nothing on the wire. The run hands
  // it the verdict and report.
  qvx::TDeliveryObserver observer;
  delivery.Observer = &observer;
  if (opts.Insecure && !opts.Json) {
    Warn("warning: --insecure: the server's certificate is not verified");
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
  int rc = kAccepted;
  if (!outcome.Composed) {
    rc = kUsage;
  } else {
    // An accepted mail still fails when the STARTTLS asked for was missing (it went in clear);
    // a failed run never exits 0, even when the observer could not name its stage.
    rc = qvx::StageExitCode(observer.FailingStage());
    if (!outcome.Result && rc == kAccepted) rc = qvx::StageRow(qvx::SK_Other).ExitCode;
  }
  if (opts.Transcript) WriteTranscript(observer);
  // The JSON document carries the hints itself; --transcript shows them whatever --quiet says.
  if (outcome.Composed && (opts.Transcript || (!opts.Json && !opts.Quiet))) WriteHints(observer);
  if (opts.Json && outcome.Composed) {
    qvx::TDiagnosticsRun run;
    run.Host = fields.Host;
    run.Port = fields.Port;
    run.AutoTls = fields.AutoTLS;
    run.FullSsl = fields.FullSSL;
    run.StopAfter = opts.StopAfter ? qvx::StopLevelName(*opts.StopAfter) : "";
    run.Insecure = opts.Insecure;
    run.ExitCode = rc;
    std::cout << qvx::DiagnosticsJson(observer, run, kHintActions);
  } else if (!opts.Json) {
    for (const std::string& line : outcome.PaneLines) std::cout << line << '\n';
    // What an administrator looks at first, after the pane lines.
    if (outcome.Composed && (opts.StopAfter == qvx::SL_Ehlo || opts.StopAfter == qvx::SL_Tls)) {
      std::cout << '\n';
      for (const std::string& line : qvx::ServerSummaryLines(observer, std::time(nullptr)))
        std::cout << line << '\n';
    }
  }
  std::cout.flush();
  if (!outcome.Composed) {
    Warn(outcome.Error);
    return kUsage;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::StartUp();
  try {
    const int rc = Run(argc, argv);
    qvx::ShutDown();
    return rc;
  } catch (const qvx::TUsageError& e) {
    Warn(e.Message);
    std::cerr << "Try 'quenvarox-cli --help'.\n";
    return kUsage;
  } catch (const std::bad_alloc&) {
    Warn("not enough memory for this run");
    return kUsage;
  } catch (const std::exception& e) {
    Warn(e.what());
    return kUsage;
  }
}
