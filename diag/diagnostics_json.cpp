/*
 * Renders one watched run as a single JSON text. DiagnosticsJson drives one TJsonWriter from the
 * opening brace to the closing one, so the order of its calls is the order of the fields. For the
 * TLS, certificate and transcript sections it writes the key and then hands the same writer to a
 * helper, which must add exactly one value: an object, an array or null. The evidence comes from
 * the observer; the target, exit code, message id and arrival results come from the run record.
 */
#include <ctime>

#include "diag/diagnostics.h"
#include "diag/json_sections.h"
#include "diag/json_writer.h"
#include "diag/server_summary.h"

namespace qvx {

// A missing fact shows in two ways: some keys are left out (settings, command, error), others stay
// and carry null (stop_after, message_id). Moving a field from one way to the other changes what
// readers of the document must handle.
std::string DiagnosticsJson(const TDeliveryObserver& observer, const TDiagnosticsRun& run,
                            const THintActions& actions) {
  TJsonWriter json;
  json.BeginObject();
  json.Field("schema_version", kJsonSchemaVersion);
  if (!run.Settings.empty()) json.Field("settings", run.Settings);
  json.Key("target").BeginObject();
  json.Field("host", run.Host).Field("port", run.Port);
  // FullSsl is tested first, so it wins when AutoTls is set as well.
  json.Field("tls", run.FullSsl ? "from the first byte" : run.AutoTls ? "starttls" : "none");
  json.Field("certificate_verification", !run.Insecure);
  json.EndObject();
  json.Key("mode").String(run.StopAfter.empty() ? "delivery" : "probe");
  json.Key("stop_after").StringOrNull(run.StopAfter);
  json.Key("insecure").Bool(run.Insecure);

  std::optional<TStageKind> failing = FailingStage(observer);
  const std::optional<TStageKind> arrivalFailing =
      run.Arrival != nullptr ? ArrivalFailingStage(*run.Arrival) : std::nullopt;
  // The delivery's own failure takes precedence; an arrival failure is named only when the
  // delivery has none. The ok field needs both to be clear, so a good delivery with a failed
  // arrival check gives false.
  if (!failing) failing = arrivalFailing;
  json.Key("verdict").BeginObject();
  json.Field("ok", observer.Ok() && !arrivalFailing);
  json.Key("first_failing_stage").StringOrNull(failing ? StageName(*failing) : "");
  json.Field("exit_code", run.ExitCode);
  json.Key("interrupted").StringOrNull(run.Interrupted);
  std::vector<std::string> report;
  for (const TReportLine& line : observer.Report()) report.push_back(RenderReportLine(line));
  json.Key("report").StringArray(report);
  json.EndObject();

  json.Key("stages").BeginArray();
  for (const TStageRecord& s : observer.Stages()) {
    json.BeginObject();
    json.Field("stage", StageName(s.Kind));
    json.Field("ok", s.Ok);
    if (!s.Command.empty()) json.Field("command", s.Command);
    if (!s.Detail.empty()) json.Field("detail", s.Detail);
    // Without a reply these five keys are left out, so a default reply code can't pass for one the
    // server sent.
    if (s.Answered) {
      json.Field("reply_code", s.ReplyCode);
      json.Key("enhanced_code").StringOrNull(EnhancedCodeText(s));
      json.Field("enhanced_text", s.EnhancedText());
      json.Key("registry_text").StringOrNull(s.RegistryText());
      json.Key("reply").StringArray(s.Reply);
    }
    if (!s.Exchange.empty()) json.Key("exchange").StringArray(s.Exchange);
    if (s.OAuthChallenge) {
      json.Key("oauth2_error").BeginObject();
      json.Field("status", s.OAuthChallenge->Status).Field("scope", s.OAuthChallenge->Scope);
      json.Field("schemes", s.OAuthChallenge->Schemes);
      json.EndObject();
    }
    if (!s.Error.empty()) json.Field("error", s.Error);
    json.Field("start_ms", s.StartMs);
    // An end before the start, such as start 120 and end 0, gives 0 instead of -120; start 120 and
    // end 150 give 30.
    json.Field("duration_ms", (s.EndMs >= s.StartMs ? s.EndMs - s.StartMs : std::int64_t{0}));
    json.EndObject();
  }
  json.EndArray();

  json.Key("tls");
  WriteTlsJson(json, observer.Tls());
  const TCertificateCard& card = observer.Certificate();
  json.Key("certificate");
  WriteCertificateJson(json, card);
  const TClientCertificate& client = card.Client;
  json.Key("client_certificate");
  // One of the three is enough for an object, even an alert alone. Alert code 0 counts as an
  // alert, since only negative values mean none.
  if (!client.Configured && !client.Requested && client.ServerAlert < 0) {
    json.Null();
  } else {
    json.BeginObject();
    json.Field("loaded", client.Loaded).Field("requested", client.Requested);
    json.Field("sent", client.Sent);
    if (client.Loaded) {
      json.Field("subject", client.Subject).Field("issuer", client.Issuer);
      json.Field("not_after", client.NotAfter).Field("sha256", client.Sha256);
    }
    json.Key("server_alert");
    if (client.ServerAlert < 0) {
      json.Null();
    } else {
      json.String(client.ServerAlertText);
    }
    json.Field("refused", ClientCertificateTurnedDown(observer));
    json.EndObject();
  }
  const TServerSummary server = ReadServerSummary(observer);
  json.Key("server").BeginObject();
  json.Key("greeting").StringArray(server.Greeting);
  json.Key("ehlo").BeginArray();
  for (const TEhloSummary& e : server.Ehlo) {
    json.BeginObject();
    json.Field("after_tls", e.AfterTls);
    json.Key("size");
    // Null means no size was offered, which keeps that case apart from an offered size of 0.
    if (e.SizeOffered) {
      json.Int(e.Size);
    } else {
      json.Null();
    }
    json.Field("starttls", e.StartTls);
    json.Key("auth").StringArray(e.Auth);
    json.Key("capabilities").StringArray(e.Capabilities);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  json.Key("hints").StringArray(run.Interrupted.empty()
                                    ? BuildHints(observer, actions, run.Arrival)
                                    : std::vector<std::string>{InterruptedHint(run.Interrupted)});
  json.Key("transcript");
  WriteTranscriptJson(json, observer.Transcript());
  // Unlike the helpers above, these two get no key written for them here; both read the same
  // arrival run, which may be null.
  WriteArrivalJson(json, run.ArrivalAsked, run.Arrival);
  WriteDsnJson(json, run.DsnAsked, run.Arrival);
  // Without the empty test, a missing id would come out as a bare pair of brackets instead of
  // null.
  json.Key("message_id").StringOrNull(run.MessageId.empty() ? "" : "<" + run.MessageId + ">");
  json.EndObject();
  return json.Text();
}

void WriteTlsJson(TJsonWriter& json, const TTlsSummary& tls) {
  json.BeginObject();
  json.Field("attempted", tls.Attempted).Field("established", tls.Established);
  json.Field("from_first_byte", tls.FromFirstByte);
  json.Field("verification", !tls.VerifyOff);
  if (tls.Established) {
    json.Field("protocol", tls.Protocol)
        .Field("cipher", tls.Cipher)
        .Field("cipher_bits", tls.CipherBits);
  }
  json.Key("failure").StringOrNull(tls.Failure);
  json.EndObject();
}

void WriteCertificateJson(TJsonWriter& json, const TCertificateCard& card) {
  if (!card.Present) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Field("subject", card.Subject).Field("issuer", card.Issuer);
  json.Field("common_name", card.CommonName);
  json.Key("alt_names").StringArray(card.AltNames);
  json.Field("serial", card.Serial);
  json.Field("not_before", card.NotBefore).Field("not_after", card.NotAfter);
  std::int64_t days = 0;
  json.Key("days_left");
  // Counted from the clock at the time of writing, so the same card gives fewer days later and a
  // negative number after expiry.
  if (CertificateDaysLeft(card, std::time(nullptr), days)) {
    json.Int(days);
  } else {
    json.Null();
  }
  json.Field("sha256", card.Sha256).Field("md5", card.Md5);
  json.Field("checked", card.Checked);
  json.Field("verify_code", card.VerifyCode);
  json.Field("verify_result", card.VerifyText);
  json.Field("checked_name", card.CheckedName);
  json.Field("protocol", card.Protocol).Field("cipher", card.Cipher);
  json.Field("cipher_bits", card.CipherBits);
  json.EndObject();
}

void WriteTranscriptJson(TJsonWriter& json, const TTranscript& transcript) {
  json.BeginArray();
  for (const TTranscriptEntry& e : transcript) {
    json.BeginObject();
    json.Field("ms", e.Ms);
    // Kinds other than C and S come out as event.
    json.Field("kind", e.Kind == 'C' ? "sent" : e.Kind == 'S' ? "received" : "event");
    json.Field("text", e.Text);
    json.EndObject();
  }
  json.EndArray();
}

}  // namespace qvx
