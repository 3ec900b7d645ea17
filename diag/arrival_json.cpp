// The "arrival" and "dsn" parts of the JSON document.
#include <algorithm>

#include "diag/json_sections.h"

namespace qvx {

namespace {

// The value argument is evaluated even when present is false, so callers have to pass something
// harmless then, such as value_or(0). Writing null keeps "unknown" apart from a real 0.
void IntOrNull(TJsonWriter& json, const char* key, bool present, std::int64_t value) {
  json.Key(key);
  if (present) {
    json.Int(value);
  } else {
    json.Null();
  }
}

void WriteSession(TJsonWriter& json, const TImapSessionRecord& session) {
  json.Key("session").BeginObject();
  json.Key("stages").BeginArray();
  for (const TImapStageRecord& s : session.Stages) {
    json.BeginObject();
    json.Field("step", ImapStepName(s.Step));
    json.Field("ok", s.Ok);
    // not_sent, command and detail are left out when they do not apply, while status, code,
    // response and error keep their keys in each stage.
    if (s.NotSent) json.Field("not_sent", true);
    if (!s.Command.empty()) json.Field("command", s.Command);
    if (!s.Detail.empty()) json.Field("detail", s.Detail);
    json.Key("status").StringOrNull(ImapStatusName(s.Status));
    json.Key("code").StringOrNull(s.Code);
    json.Key("response").StringOrNull(s.Response);
    json.Key("error").StringOrNull(s.Error);
    json.Field("start_ms", s.StartMs);
    // A stage whose end is not after its start counts as 0: StartMs 120 with EndMs 0 gives 0, not
    // -120.
    json.Field("duration_ms", s.EndMs >= s.StartMs ? s.EndMs - s.StartMs : std::int64_t{0});
    json.EndObject();
  }
  json.EndArray();
  // The key is written here and the helper adds its value. The same holds for certificate and
  // transcript, so each key and its call must stay together.
  json.Key("tls");
  WriteTlsJson(json, session.Tls);
  json.Key("certificate");
  WriteCertificateJson(json, session.Certificate);
  json.Key("transcript");
  WriteTranscriptJson(json, session.Transcript);
  json.EndObject();
}

// What every mailbox check says: where, whether it was made, what it found.
void WriteCheck(TJsonWriter& json, const TMailboxCheck& c) {
  const TFindResult& f = c.Find;
  // FoundIn counts only for a check that was made. This one flag governs folder, mailbox_name,
  // delay_ms, uid and deletion, so that none of them reports a value for a mail that was not
  // found.
  const bool found = c.Made && f.FoundIn != FI_None;
  json.Field("mailbox", MailboxUrlText(c.Url));
  json.Field("user", c.User);
  json.Field("checked", c.Made);
  json.Key("error").StringOrNull(c.Failure);
  json.Key("failed_step").StringOrNull(c.Made ? "" : ImapStepName(c.FailedStep));
  json.Field("found", found);
  json.Key("folder").StringOrNull(found ? FoundInName(f.FoundIn) : "");
  json.Key("mailbox_name").StringOrNull(found ? f.Mailbox : "");
  json.Key("junk_folder");
  if (f.Junk.Name.empty()) {
    json.Null();
  } else {
    json.BeginObject();
    json.Field("name", f.Junk.Name).Field("by_special_use", f.Junk.BySpecialUse);
    json.EndObject();
  }
  IntOrNull(json, "delay_ms", found, c.DelayMs);
  json.Field("timeout_ms", c.TimeoutMs);
  json.Field("waited_ms", f.WaitedMs);
  json.Field("used_idle", f.UsedIdle);
  json.Field("searches", static_cast<std::int64_t>(f.Rounds));
  IntOrNull(json, "uid", found, f.Uid);
  json.Key("flags").StringArray(f.Flags);
  // Derived from the list just written: \Seen is IMAP's flag for a message that has been read.
  json.Field("seen", std::find(f.Flags.begin(), f.Flags.end(), "\\Seen") != f.Flags.end());
  json.Key("deletion").StringOrNull(found ? DeletionName(f.Deletion) : "");
  WriteSession(json, c.Session);
}

// The method name doubles as the key. The result keeps the receiver's word and failed gives the
// judgement on it, so softfail appears with failed true.
void WriteVerdict(TJsonWriter& json, const TArrivalHeaders& h, const char* method) {
  const TAuthVerdict* v = FindVerdict(h, method);
  json.Key(method);
  if (v == nullptr) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Field("result", v->Result).Key("reason").StringOrNull(v->Reason);
  json.Field("failed", VerdictFailed(*v));
  json.EndObject();
}

void WriteHeaders(TJsonWriter& json, const TArrivalHeaders& h) {
  json.Key("received").BeginArray();
  // Time of the last hop whose date could be read. Hops without one are stepped over: with times
  // 100, none and 160, since_previous_s is null, null and 60. It turns negative when a later hop's
  // clock runs behind.
  std::optional<std::int64_t> previous;
  for (const TReceivedHop& hop : h.Hops) {
    json.BeginObject();
    json.Key("from").StringOrNull(hop.From);
    json.Key("by").StringOrNull(hop.By);
    json.Key("with").StringOrNull(hop.With);
    json.Key("id").StringOrNull(hop.Id);
    json.Key("for").StringOrNull(hop.For);
    json.Key("date").StringOrNull(hop.DateText);
    IntOrNull(json, "time", hop.Time.has_value(), hop.Time.value_or(0));
    IntOrNull(json, "since_previous_s", hop.Time && previous,
              hop.Time && previous ? *hop.Time - *previous : 0);
    if (hop.Time) previous = hop.Time;
    json.EndObject();
  }
  json.EndArray();
  json.Key("authentication_results").BeginArray();
  for (const TAuthVerdict& v : h.Verdicts) {
    json.BeginObject();
    json.Field("authserv_id", v.AuthservId).Field("method", v.Method).Field("result", v.Result);
    json.Key("reason").StringOrNull(v.Reason);
    json.Key("properties").StringOrNull(v.Properties);
    json.EndObject();
  }
  json.EndArray();
  json.Key("verdicts").BeginObject();
  for (const char* method : {"spf", "dkim", "dmarc"}) WriteVerdict(json, h, method);
  json.EndObject();
  json.Key("spam").BeginObject();
  json.Key("flag");
  // Null means that no filter gave a yes or no, which differs from false, "not taken for spam".
  if (h.Spam.Flag) {
    json.Bool(*h.Spam.Flag);
  } else {
    json.Null();
  }
  json.Key("score").StringOrNull(h.Spam.Score);
  json.Key("required").StringOrNull(h.Spam.Required);
  json.Key("fields").StringArray(h.Spam.Fields);
  json.EndObject();
}

}  // namespace

// Null when the check was not asked for, an object with the reason in skipped when it did not run,
// and the full object when it did. A null run is allowed and gives an object without a reason.
void WriteArrivalJson(TJsonWriter& json, bool asked, const TArrivalRun* run) {
  json.Key("arrival");
  if (!asked) {
    json.Null();
    return;
  }
  json.BeginObject();
  const bool ran = run != nullptr && run->Arrival;
  json.Key("skipped").StringOrNull(ran || run == nullptr ? "" : run->Skipped);
  if (ran) {
    const TArrivalReport& a = *run->Arrival;
    WriteCheck(json, a.Check);
    WriteHeaders(json, a.Headers);
  }
  json.EndObject();
}

void WriteDsnJson(TJsonWriter& json, bool asked, const TArrivalRun* run) {
  json.Key("dsn");
  if (!asked) {
    json.Null();
    return;
  }
  json.BeginObject();
  // Folds a missing run and a run without a DSN part into one null pointer, which the fields below
  // test.
  const TDsnOutcome* dsn = run != nullptr && run->Dsn ? &*run->Dsn : nullptr;
  json.Key("skipped").StringOrNull(dsn != nullptr || run == nullptr ? "" : run->Skipped);
  json.Field("offered", dsn != nullptr && dsn->Offered);
  json.Key("envelope_id").StringOrNull(dsn != nullptr && dsn->Offered ? dsn->EnvelopeId : "");
  json.Key("report");
  // DSN can have been offered without a check of the mailbox; report is null then. Once there is a
  // check, its fields and the parsed report share one object, whatever the check found.
  if (dsn == nullptr || !dsn->Check) {
    json.Null();
  } else {
    json.BeginObject();
    WriteCheck(json, *dsn->Check);
    const TDeliveryStatus& r = dsn->Report;
    json.Key("reporting_mta").StringOrNull(r.ReportingMta);
    json.Key("subject").StringOrNull(r.Subject);
    json.Key("recipients").BeginArray();
    for (const TDsnRecipient& rcpt : r.Recipients) {
      json.BeginObject();
      json.Field("final_recipient", rcpt.FinalRecipient);
      json.Key("original_recipient").StringOrNull(rcpt.OriginalRecipient);
      json.Key("action").StringOrNull(rcpt.Action);
      json.Key("status").StringOrNull(rcpt.Status);
      json.Key("diagnostic_code").StringOrNull(rcpt.DiagnosticCode);
      json.Key("remote_mta").StringOrNull(rcpt.RemoteMta);
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
  }
  json.EndObject();
}

}  // namespace qvx
