#include "cli/account.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <type_traits>
#include <vector>

#include "cli/arrival_run.h"
#include "cli/interrupt.h"
#include "cli/option_checks.h"
#include "cli/option_table.h"
#include "cli/progress.h"
#include "codec/safe_text.h"
#include "codec/strutil.h"
#include "diag/diagnostics.h"
#include "diag/observer.h"
#include "diag/server_summary.h"
#include "diag/stage_table.h"
#include "diag/verdict.h"
#include "dispatch/recipients.h"
#include "net/openssl_binding.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"

namespace qvx::cli {

namespace {

std::string Name(TCliOption option) {
  return std::string(OptionName(option));
}

// A monitoring check must report before the monitoring system gives up on it: a run has at most
// this long unless --max-time says otherwise.
constexpr std::int32_t kMonitoringMaxTimeMs = 30'000;

// --- the outcome record -------------------------------------------------------------------

// The record's fields in their order, for both directions.
template <typename TOutcome, typename TVisit>
void ForEachRecordField(TOutcome& o, TVisit&& visit) {
  visit(o.ExitCode);
  visit(o.Host);
  visit(o.Port);
  visit(o.FailingStage);
  visit(o.Seconds);
  visit(o.Monitoring.State);
  visit(o.Monitoring.Line);
  visit(o.Metrics);
}

// Length-prefixed fields: "<length>:<bytes>" each.
void AppendField(std::string& record, const std::string& field) {
  record += std::to_string(field.size());
  record += ':';
  record += field;
}

bool SplitFields(const std::string& record, std::vector<std::string>& fields) {
  fields.clear();
  std::size_t pos = 0;
  while (pos < record.size()) {
    const std::size_t colon = record.find(':', pos);
    if (colon == std::string::npos || colon == pos || colon - pos > 9) return false;
    std::size_t length = 0;
    for (std::size_t i = pos; i < colon; ++i) {
      if (record[i] < '0' || record[i] > '9') return false;
      length = length * 10 + static_cast<std::size_t>(record[i] - '0');
    }
    if (record.size() - colon - 1 < length) return false;
    fields.push_back(record.substr(colon + 1, length));
    pos = colon + 1 + length;
  }
  return true;
}

bool ReadWhole(const std::string& text, int& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// --- what the run writes --------------------------------------------------------------------

// --transcript: the transcript and the certificate card on standard error, then those of each
// mailbox session after it.
void WriteTranscript(const TDeliveryObserver& observer, const TArrivalRun* arrival,
                     std::ostream& err) {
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
  for (const std::string& line : TranscriptLines(observer)) add("", TerminalSafe(line));
  for (const std::string& line : CertificateCardLines(observer.Certificate()))
    add("certificate: ", TerminalSafe(line));
  std::vector<const TMailboxCheck*> checks;
  if (arrival != nullptr && arrival->Arrival) checks.push_back(&arrival->Arrival->Check);
  if (arrival != nullptr && arrival->Dsn && arrival->Dsn->Check)
    checks.push_back(&*arrival->Dsn->Check);
  for (const TMailboxCheck* check : checks) {
    for (const std::string& line : TranscriptLines(check->Session.Transcript))
      add("", TerminalSafe(line));
    for (const std::string& line : CertificateCardLines(check->Session.Certificate))
      add("imap certificate: ", TerminalSafe(line));
  }
  err << text;
  err.flush();
}

// The hints on standard error, one a line: the cause and the next step of a run that failed.
void WriteHints(const TDeliveryObserver& observer, const TArrivalRun* arrival, std::ostream& err) {
  for (const std::string& hint : BuildHints(observer, CliHintActions(), arrival))
    err << "hint: " << TerminalSafe(hint) << '\n';
  err.flush();
}

// The monitoring line of a run that ended before any session (a usage error, an unreadable
// settings file, a mail that could not be composed).
void EndUnknown(const TCliOptions& opts, TAccountOutcome& result, const std::string& why,
                std::ostream& out) {
  result.Monitoring = MonitoringUnknown(why);
  if (opts.Monitoring) out << result.Monitoring.Line << '\n';
}

// --metrics: the run's figures written to the file, or (an --each child) handed back in the
// outcome for the parent to write with the others'.
void WriteMetrics(const TCliOptions& opts, const TMetricsRun& run, TAccountOutcome& result,
                  std::ostream& err) {
  if (!opts.Metrics) return;
  const std::vector<TMetricSample> samples = RunMetrics(run);
  if (opts.Has(CO_Each)) {
    result.Metrics = EncodeMetricSamples(samples);
  } else if (const std::string why = WriteMetricsFile(*opts.Metrics, MetricsText(samples));
             !why.empty()) {
    Warn(err, Name(CO_Metrics) + ": " + why);
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string EncodeOutcome(const TAccountOutcome& outcome) {
  std::string record;
  ForEachRecordField(outcome, [&record](const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, std::string>) {
      AppendField(record, field);
    } else if constexpr (std::is_same_v<T, double>) {
      AppendField(record, SecondsText(field));
    } else {
      AppendField(record, std::to_string(static_cast<int>(field)));
    }
  });
  return record;
}

std::optional<TAccountOutcome> DecodeOutcome(const std::string& record) {
  std::vector<std::string> fields;
  if (!SplitFields(record, fields)) return std::nullopt;
  TAccountOutcome outcome;
  std::size_t next = 0;
  bool ok = true;
  ForEachRecordField(outcome, [&](auto& field) {
    using T = std::decay_t<decltype(field)>;
    if (next >= fields.size()) {
      ok = false;
      return;
    }
    const std::string& text = fields[next++];
    if constexpr (std::is_same_v<T, std::string>) {
      field = text;
    } else if constexpr (std::is_same_v<T, double>) {
      char* end = nullptr;
      field = std::strtod(text.c_str(), &end);
      ok = ok && !text.empty() && end == text.c_str() + text.size();
    } else if constexpr (std::is_same_v<T, TMonitoringState>) {
      int state = 0;
      ok = ok && ReadWhole(text, state);
      field =
          state >= MS_Ok && state <= MS_Unknown ? static_cast<TMonitoringState>(state) : MS_Unknown;
    } else {
      ok = ok && ReadWhole(text, field);
    }
  });
  if (!ok || next != fields.size()) return std::nullopt;
  return outcome;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

void Warn(std::ostream& err, std::string_view message) {
  err << "quenvarox-cli: " << TerminalSafe(message) << '\n';
}

std::string VersionText() {
  std::string text = "quenvarox-cli " QVX_VERSION "\n";
  const std::string library = ossl::ssleay_version(OPENSSL_VERSION);
  if (library.empty()) {
    text += "TLS: none (OpenSSL 3 could not be loaded; install libssl3 for TLS)\n";
  } else {
    text += "TLS: " + TerminalSafe(library) + " (" + TerminalSafe(SslLibraryPath()) + ")\n";
  }
  return text;
}

THintActions CliHintActions() {
  return {
      "use " + Name(CO_Tls),
      "use " + Name(CO_StartTls) + " instead of " + Name(CO_Tls),
      "add " + Name(CO_StartTls),
      "name its certificate authority with " + Name(CO_CaFile),
      "Send a full host name with " + Name(CO_Ehlo) + " " + std::string(OptionRow(CO_Ehlo).Metavar),
      "give a certificate the server trusts with " + Name(CO_Cert) + " and " + Name(CO_Key),
      "add " + Name(CO_PlainAuth),
      Name(CO_MaxTime),
      "name the mailbox's user in the URL (an \"@\" in it as %40) and give its password with " +
          Name(CO_ArrivalPassword),
      "raise " + Name(CO_ArrivalTimeout),
  };
}

std::string LoadAccount(const TCliOptions& opts, const TCliSecrets& secrets,
                        const std::string& settingsPath, bool named, TSettingsValues& fields,
                        std::ostream& err) {
  if (named && !SettingsFileExists(settingsPath)) {
    return Name(opts.Has(CO_Each) ? CO_Each : CO_Settings) + ": no file \"" + settingsPath + "\"";
  }
  const TSettingsLoadResult loaded = LoadSettings(settingsPath, fields);
  if (loaded.Unreadable) return loaded.Errors.front();
  if (!loaded.NotText.empty()) {
    // Nothing of it is used: its "host" would be raw bytes.
    WipeSecret(fields.Password);
    fields = TSettingsValues{};
    return loaded.NotText;
  }
  for (const std::string& message : loaded.Errors) Warn(err, message);
  if (loaded.PasswordWasClear) {
    // The file is attached to the mail: its clear password must leave it first.
    try {
      SaveSettings(settingsPath, fields);
    } catch (const std::exception& e) {
      return std::string(e.what()) + " (the settings file holds a clear password; not sent)";
    }
  }
  for (const auto& [field, text] : opts.Fields) fields.*field = text;
  if (opts.Server) {
    fields.Host = opts.Server->Host;
    if (!opts.Server->Port.empty()) fields.Port = opts.Server->Port;
  }
  // The file's port is held to what --port takes, and the file and line are named.
  if (!opts.Has(CO_Port) && !opts.Server && loaded.LinesUsed >= 2 && !fields.Port.empty()) {
    if (const std::string why = PortRefusal(fields.Port); !why.empty())
      return "\"" + settingsPath + "\", line 2 (the port): " + why;
  }
  if (opts.Has(CO_Password) || opts.Has(CO_PasswordCommand)) fields.Password = secrets[CS_Password];
  if (opts.StartTls) fields.AutoTLS = true;
  if (opts.Tls) fields.FullSSL = true;
  return MissingForLevel(opts, secrets, fields);
}

std::string MissingForLevel(const TCliOptions& opts, const TCliSecrets& secrets,
                            const TSettingsValues& fields) {
  const TStopLevel level = opts.StopAfter.value_or(SL_Full);
  const std::string stopAfter = Name(CO_StopAfter) + " ";
  if (fields.Host.empty()) {
    return "no SMTP server given: name it with " + Name(CO_Host) + " HOST or " + Name(CO_Server) +
           " HOST[:PORT] (or in the settings file, " + Name(CO_Settings) + " FILE)";
  }
  if (level == SL_Tls && !fields.AutoTLS && !fields.FullSSL) {
    return stopAfter + StopLevelName(SL_Tls) + " needs " + Name(CO_Tls) + " or " +
           Name(CO_StartTls);
  }
  const bool mail = level == SL_Full || level == SL_Rcpt;
  if (mail && SenderAddress(fields.From).empty())
    return "no sender given: name it with " + Name(CO_From) + " ADDRESS";
  if (mail && SplitRecipients(fields.To).empty() && SplitRecipients(fields.CC).empty() &&
      SplitRecipients(fields.BC).empty()) {
    return "no recipient given: name one with " + Name(CO_To) + " ADDRESS (or " + Name(CO_Cc) +
           ", " + Name(CO_Bcc) + ")";
  }
  const bool token = !secrets[CS_Token].empty();
  if (level >= SL_Auth && !fields.UserName.empty() && fields.Password.empty() && !token) {
    return "a user name (" + Name(CO_User) + ") without a password or token: give " +
           Name(CO_Password) + ", " + Name(CO_PasswordCommand) + " CMD or " + Name(CO_Token) +
           ", or no user name for a server that takes mail without a login";
  }
  if (level == SL_Auth && fields.UserName.empty() && fields.Password.empty() && !token)
    return stopAfter + StopLevelName(SL_Auth) + " needs a user name, password or token";
  return "";
}

std::string FillDefaultPort(TSettingsValues& fields) {
  if (!fields.Port.empty()) return "";
  fields.Port = fields.FullSSL ? "465" : fields.AutoTLS ? "587" : "25";
  const char* mode = fields.FullSSL   ? "TLS from the first byte"
                     : fields.AutoTLS ? "STARTTLS"
                                      : "no TLS";
  return "no port given: " + fields.Port + ", the default for " + mode;
}

void ApplySessionOptions(const TCliOptions& opts, const TCliSecrets& secrets, TSmtpTrace* progress,
                         TSMTPSend& smtp) {
  TTCPBlockSocket& sock = smtp.Sock();
  if (opts.EhloName) smtp.SystemName = *opts.EhloName;
  // Credentials cross a connection without TLS only when asked for.
  smtp.PlainAuth = opts.PlainAuth;
  if (progress != nullptr) smtp.Trace = progress;
  if (opts.Timeout) smtp.Timeout = *opts.Timeout;
  ApplySocketOptions(opts, secrets, sock, smtp.Timeout);
  // The SNI name and this side's certificate are the SMTP server's only (the mailbox's server
  // is checked under its own name).
  if (TCustomSSL* layer = sock.TlsLayer()) {
    if (opts.Sni) layer->SNIHost = *opts.Sni;
    if (opts.ClientCert && IsPkcs12Path(*opts.ClientCert)) {
      layer->PFXfile = *opts.ClientCert;
    } else if (opts.ClientCert) {
      // Without --key the key is looked for in the certificate's own file.
      layer->CertificateFile = *opts.ClientCert;
      layer->PrivateKeyFile = opts.ClientKey.value_or(*opts.ClientCert);
    }
    if (opts.ClientCert) layer->KeyPassword = secrets[CS_KeyPassword];
  }
}

TDeliveryOptions SessionOptions(const TCliOptions& opts, const TCliSecrets& secrets,
                                TSmtpTrace* progress) {
  TDeliveryOptions delivery;
  delivery.Configure = [&opts, &secrets, progress](TSMTPSend& smtp) {
    ApplySessionOptions(opts, secrets, progress, smtp);
  };
  if (!secrets[CS_Token].empty()) delivery.OAuthToken = &secrets[CS_Token];
  // A check no person watches: its mail says so, and vacation responders keep quiet.
  delivery.AutoSubmitted = opts.Monitoring || opts.Has(CO_Each);
  if (opts.EhloName) delivery.EhloName = *opts.EhloName;  // the Message-ID's domain may be it
  delivery.ExtraHeaders = opts.Headers;
  delivery.AttachFiles = opts.Attach;
  delivery.AskDsn = opts.Dsn;
  return delivery;
}

TTestRunOutcome RunAccountSession(const TCliOptions& opts, const TSettingsValues& fields,
                                  const std::string& settingsPath,
                                  const TDeliveryOptions& delivery) {
  if (opts.StopAfter) return RunProbe(fields, *opts.StopAfter, delivery);
  return RunTestMail(fields, settingsPath, delivery);
}

int SessionExitCode(const TTestRunOutcome& outcome, const TDeliveryObserver& observer) {
  // An accepted mail still fails when the STARTTLS asked for was missing (it went in clear);
  // a failed run never exits 0, even when the observer could not name its stage.
  int rc = StageExitCode(FailingStage(observer));
  if (!outcome.Result && rc == kCliAccepted) rc = StageRow(SK_Other).ExitCode;
  return rc;
}

std::optional<std::int32_t> RunLimitMs(const TCliOptions& opts) {
  if (opts.MaxTime) return opts.MaxTime;
  // A check that waits for the mail's arrival gets that wait on top.
  const bool arrival = opts.Has(CO_Arrival) || opts.Has(CO_DsnArrival);
  if (opts.Monitoring)
    return static_cast<std::int32_t>(kMonitoringMaxTimeMs + (arrival ? ArrivalTimeoutMs(opts) : 0));
  return std::nullopt;
}

TOutputMode ChosenOutputMode(const TCliOptions& opts) {
  if (opts.Monitoring) return OM_Monitoring;
  return opts.Json ? OM_Json : OM_Pane;
}

namespace {

// What the JSON document says about the run besides the observer's evidence.
TDiagnosticsRun JsonRun(const TCliOptions& opts, const TAccountRun& run,
                        const TAccountOutcome& result) {
  TDiagnosticsRun json;
  json.Host = run.Fields.Host;
  json.Port = run.Fields.Port;
  json.AutoTls = run.Fields.AutoTLS;
  json.FullSsl = run.Fields.FullSSL;
  json.StopAfter = opts.StopAfter ? StopLevelName(*opts.StopAfter) : "";
  json.Insecure = opts.Insecure;
  json.ExitCode = result.ExitCode;
  if (opts.Has(CO_Each)) json.Settings = run.SettingsPath;
  json.MessageId = run.Outcome.MessageId;
  if (run.Signal != 0) json.Interrupted = SignalName(run.Signal);
  json.ArrivalAsked = opts.Has(CO_Arrival);
  json.DsnAsked = opts.Dsn;
  json.Arrival = run.Arrival;
  return json;
}

// A run a signal ended: the pane says "Cancelled" as the window's does, one line says why in
// place of the hints (their evidence was cut short by this side), a monitoring check is UNKNOWN,
// and the exit status is 128 + the signal.
void WriteInterrupted(const TCliOptions& opts, const TAccountRun& run, TAccountOutcome& result,
                      std::ostream& out, std::ostream& err) {
  const std::string name = SignalName(run.Signal);
  if (opts.Transcript) WriteTranscript(run.Observer, run.Arrival, err);
  Warn(err, InterruptedHint(name));
  result.ExitCode = 128 + run.Signal;
  result.Monitoring =
      MonitoringUnknown(run.Fields.Host + ":" + run.Fields.Port + ": interrupted by " + name);
  switch (ChosenOutputMode(opts)) {
    case OM_Monitoring:
      out << result.Monitoring.Line << '\n';
      break;
    case OM_Json:
      out << DiagnosticsJson(run.Observer, JsonRun(opts, run, result), CliHintActions());
      break;
    case OM_Pane:
      if (!run.Outcome.PaneLines.empty())
        out << TerminalSafe(run.Outcome.PaneLines.front()) << '\n';
      out << "Cancelled\n";
      break;
  }
  out.flush();
}

}  // namespace

void WriteAccountOutput(const TCliOptions& opts, const TAccountRun& run, TAccountOutcome& result,
                        std::ostream& out, std::ostream& err) {
  if (run.Signal != 0) return WriteInterrupted(opts, run, result, out, err);
  const TTestRunOutcome& outcome = run.Outcome;
  const TOutputMode mode = ChosenOutputMode(opts);
  if (opts.Transcript) WriteTranscript(run.Observer, run.Arrival, err);
  // The JSON document carries the hints itself, and a monitoring check says one line;
  // --transcript shows them whatever --quiet says.
  if (outcome.Composed && (opts.Transcript || (mode == OM_Pane && !opts.Quiet)))
    WriteHints(run.Observer, run.Arrival, err);
  if (mode == OM_Monitoring && outcome.Composed) {
    // The session's failure; the checks after it say their own (MonitoringArrival).
    const std::string failure =
        !outcome.Result || FailingStage(run.Observer) ? FailureText(run.Observer) : std::string();
    const std::string what =
        opts.StopAfter ? std::string("probe up to ") + StopLevelName(*opts.StopAfter) + " passed"
                       : std::string("mail accepted");
    std::optional<TMonitoringArrival> arrival;
    if (run.Arrival != nullptr) arrival = MonitoringArrival(*run.Arrival);
    result.Monitoring =
        MonitoringStatus(run.Fields.Host + ":" + run.Fields.Port, what, failure,
                         MonitoringFigures(run.Observer, result.Seconds, std::time(nullptr)),
                         opts.Limits, arrival ? &*arrival : nullptr);
    out << result.Monitoring.Line << '\n';
  } else if (mode == OM_Json && outcome.Composed) {
    out << DiagnosticsJson(run.Observer, JsonRun(opts, run, result), CliHintActions());
  } else if (mode == OM_Pane) {
    // Fixed texts, but the socket's and the TLS library's errors among them.
    for (const std::string& line : outcome.PaneLines) out << TerminalSafe(line) << '\n';
    if (run.Arrival != nullptr)
      for (const std::string& line : ArrivalLines(*run.Arrival)) out << TerminalSafe(line) << '\n';
    // What an administrator looks at first, after the pane lines.
    if (outcome.Composed && (opts.StopAfter == SL_Ehlo || opts.StopAfter == SL_Tls)) {
      out << '\n';
      for (const std::string& line : ServerSummaryLines(run.Observer, std::time(nullptr)))
        out << TerminalSafe(line) << '\n';
    }
  }
  out.flush();
  if (!outcome.Composed) {
    Warn(err, outcome.Error);
    EndUnknown(opts, result, outcome.Error, out);
    result.ExitCode = kCliUsage;
  }
}

TAccountOutcome RunAccount(const TCliOptions& opts, const TCliSecrets& secrets,
                           const std::string& settingsPath, bool named, std::ostream& out,
                           std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  // The whole run's limit counts from here: loading, composing, the session and its report.
  const std::optional<std::int32_t> maxTime = RunLimitMs(opts);
  const TDeadline runLimit = maxTime ? TDeadline(*maxTime) : TDeadline();
  // SIGINT, SIGTERM and SIGHUP end the run as the window's cancel does; an --each child's
  // second one (the process group's Ctrl-C besides its parent's forwarding) changes nothing.
  TRunCancel cancel;
  const TInterruptScope interrupt(&cancel, !opts.Has(CO_Each));
  TAccountOutcome result;
  TSettingsValues fields;
  // Every copy of a password this function owns is wiped when the run ends, whichever way.
  TWipeOnExit wipePassword(fields.Password);
  const std::string failure = LoadAccount(opts, secrets, settingsPath, named, fields, err);
  const std::string portNote = failure.empty() ? FillDefaultPort(fields) : "";
  result.Host = fields.Host;
  result.Port = fields.Port;
  if (!failure.empty()) {
    Warn(err, failure);
    EndUnknown(opts, result, failure, out);
    result.Seconds = SecondsSince(started);
    WriteMetrics(opts,
                 {MetricsAccount(fields), nullptr, nullptr, result.ExitCode, result.Seconds,
                  std::time(nullptr)},
                 result, err);
    return result;
  }

  // Standard error shows the progress of a large message when it is a terminal.
  TProgressLine progress(STDERR_FILENO);
  TDeliveryOptions delivery = SessionOptions(opts, secrets, opts.Quiet ? nullptr : &progress);
  delivery.Configure = [configure = delivery.Configure, &runLimit, &cancel](TSMTPSend& smtp) {
    configure(smtp);
    smtp.Sock().SetRunLimit(runLimit);
    cancel.Watch(smtp);
  };
  // The observer tells the exit status its stage; it changes nothing on the wire. The run hands
  // it the verdict and report.
  TDeliveryObserver observer;
  delivery.Observer = &observer;
  if (!portNote.empty()) observer.AddNote(portNote);
  if (opts.Insecure && ChosenOutputMode(opts) == OM_Pane) {
    Warn(err, "warning: " + Name(CO_Insecure) + ": the server's certificate is not verified");
  }
  const TTestRunOutcome outcome = RunAccountSession(opts, fields, settingsPath, delivery);
  std::optional<TArrivalRun> arrival;
  if (ArrivalAsked(opts)) arrival = RunArrivalChecks(opts, secrets, fields, outcome, observer);
  result.Seconds = SecondsSince(started);
  if (outcome.Composed) {
    result.ExitCode = SessionExitCode(outcome, observer);
    std::optional<TStageKind> failing = FailingStage(observer);
    // The checks after the session fail a run that passed it.
    if (!failing && arrival) failing = ArrivalFailingStage(*arrival);
    if (failing) result.FailingStage = StageName(*failing);
    if (result.ExitCode == kCliAccepted) result.ExitCode = StageExitCode(failing);
  }
  // A run that got through before the signal took hold ended by itself.
  const int signal = outcome.Result ? 0 : TInterruptScope::Signal();
  if (signal != 0) observer.AddNote("interrupted by " + SignalName(signal) + ": the run was ended");
  WriteAccountOutput(
      opts, {fields, settingsPath, outcome, observer, signal, arrival ? &*arrival : nullptr},
      result, out, err);
  WriteMetrics(opts,
               {MetricsAccount(fields), outcome.Composed ? &observer : nullptr,
                arrival ? &*arrival : nullptr, result.ExitCode, result.Seconds, std::time(nullptr)},
               result, err);
  return result;
}

}  // namespace qvx::cli
