/*
 * Turns one watched run into a single status line, a state and performance data. MonitoringFigures
 * takes the timings from the observer's stage records and MonitoringArrival folds the later
 * mailbox checks into one state and text. A failed run is put into words by FailureText, whose
 * result goes to MonitoringStatus as `failure`. MonitoringStatus then joins all of these with the
 * limits, and WorseState settles which state wins. The functions share no stored state, so each
 * result depends on the arguments alone.
 */
#include "diag/monitoring.h"

#include <cstdio>
#include <type_traits>

#include "codec/safe_text.h"
#include "diag/stage_table.h"
#include "diag/verdict.h"

namespace qvx {

namespace {

// Indexed by the value of TMonitoringState, so the order here must follow the enum.
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

double Seconds(std::int64_t ms) {
  return static_cast<double>(ms) / 1000.0;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// A threshold in the performance data: empty when unset.
template <class T>
std::string Threshold(const std::optional<T>& value) {
  // An unset limit leaves its field empty but keeps the semicolons: "time=1.204s;;;0".
  if (!value) return "";
  // Seconds print with three decimals (2.5 gives "2.500"), whole days as they are (30 gives "30").
  if constexpr (std::is_floating_point_v<T>) {
    return SecondsText(*value);
  } else {
    return std::to_string(*value);
  }
}

}  // namespace

const char* MonitoringStateName(TMonitoringState state) {
  return kStateNames[state];
}

TMonitoringState WorseState(TMonitoringState a, TMonitoringState b) {
  // UNKNOWN ranks between WARNING and CRITICAL: a check that could not run is no all-clear, but
  // a failure seen is worse.
  auto rank = [](TMonitoringState s) { return s == MS_Unknown ? 2 : s == MS_Critical ? 3 : s; };
  // On a tie `a` is kept. UNKNOWN with CRITICAL compares 2 with 3 and gives CRITICAL.
  return rank(a) >= rank(b) ? a : b;
}

TMonitoringFigures MonitoringFigures(const TDeliveryObserver& run, double totalSeconds,
                                     std::time_t now) {
  TMonitoringFigures f;
  f.Total = totalSeconds;
  std::int64_t connectedMs = -1;
  for (const TStageRecord& s : run.Stages()) {
    // A record that ends before it starts counts as 0 ms, since a negative figure would read as
    // "not measured".
    const std::int64_t took = s.EndMs >= s.StartMs ? s.EndMs - s.StartMs : 0;
    if (s.Kind == SK_Connect && s.Ok) {
      f.Connect = Seconds(took);
      connectedMs = s.EndMs;
    }
    // The first handshake (TLS from the first byte, or after STARTTLS).
    if (s.Kind == SK_Tls && s.Ok && f.Tls < 0) f.Tls = Seconds(took);
    // Counts from the end of the connection to the end of the greeting: 40 ms and 95 ms give
    // 0.055. The connect record must come first in the list. With TLS from the first byte the
    // handshake is part of this time.
    if (s.Kind == SK_Greeting && s.Answered && f.FirstReply < 0 && connectedMs >= 0)
      f.FirstReply = Seconds(s.EndMs - connectedMs);
  }
  const TCertificateCard& card = run.Certificate();
  std::int64_t days = 0;
  if (card.Present && CertificateDaysLeft(card, now, days))
    f.CertDaysLeft = static_cast<long>(days);
  return f;
}

TMonitoringArrival MonitoringArrival(const TArrivalRun& run) {
  TMonitoringArrival a;
  // Each finding can only worsen the state, while its text is added in the order found.
  auto add = [&](TMonitoringState state, const std::string& text) {
    a.State = WorseState(a.State, state);
    a.Text += (a.Text.empty() ? "" : ", ") + text;
  };
  if (!run.Skipped.empty()) add(MS_Unknown, "arrival not checked: " + run.Skipped);
  if (run.Arrival) {
    const TMailboxCheck& c = run.Arrival->Check;
    // A mailbox that could not be looked into proves nothing about the mail, hence UNKNOWN and not
    // CRITICAL.
    if (!c.Made) {
      add(MS_Unknown, "arrival check not made: " + c.Failure);
    } else if (c.Find.FoundIn == FI_None) {
      add(MS_Critical, "not arrived in " + c.Url.Folder + " within " +
                           MillisecondsAsSeconds(c.TimeoutMs) + " s");
    } else {
      // Set only when the mail was found; otherwise the performance data shows arrival=U.
      a.DelaySeconds = static_cast<double>(c.DelayMs) / 1000.0;
      add(c.Find.FoundIn == FI_Junk ? MS_Warning : MS_Ok,
          std::string(c.Find.FoundIn == FI_Junk ? "arrived in the junk folder " : "arrived in ") +
              c.Find.Mailbox + " after " + MillisecondsAsSeconds(c.DelayMs) + " s");
      // A verdict missing from the headers adds nothing; only a failed one warns.
      for (const char* method : {"spf", "dkim", "dmarc"}) {
        const TAuthVerdict* v = FindVerdict(run.Arrival->Headers, method);
        if (v != nullptr && VerdictFailed(*v))
          add(MS_Warning, std::string(method) + " " + v->Result);
      }
    }
  }
  // A report check that was made adds nothing here, whatever it found.
  if (run.Dsn && run.Dsn->Check && !run.Dsn->Check->Made)
    add(MS_Unknown, "delivery report check not made: " + run.Dsn->Check->Failure);
  a.Text = FieldSafe(a.Text);
  return a;
}

TMonitoringStatus MonitoringStatus(const std::string& target, const std::string& what,
                                   const std::string& failure, const TMonitoringFigures& f,
                                   const TMonitoringLimits& limits,
                                   const TMonitoringArrival* arrival) {
  TMonitoringState state = MS_Ok;
  std::string text;
  std::string notes;
  if (!failure.empty()) {
    // A failed run is CRITICAL whatever the time limits say, so they are not looked at.
    state = MS_Critical;
    text = target + ": " + failure;
  } else {
    text = target + ": " + what + " in " + SecondsText(f.Total) + " s";
    // The limit itself still passes. With 2 and 5 as limits, 5.0 s is a WARNING and 5.001 s is
    // CRITICAL; testing CRITICAL first leaves one note, not two.
    if (limits.CritSeconds && f.Total > *limits.CritSeconds) {
      state = MS_Critical;
      notes += ", slower than " + SecondsText(*limits.CritSeconds) + " s";
    } else if (limits.WarnSeconds && f.Total > *limits.WarnSeconds) {
      state = WorseState(state, MS_Warning);
      notes += ", slower than " + SecondsText(*limits.WarnSeconds) + " s";
    }
  }
  if (arrival != nullptr && failure.empty() && !arrival->Text.empty()) {
    state = WorseState(state, arrival->State);
    notes += ", " + arrival->Text;
  }
  if (f.CertDaysLeft) {
    const long days = *f.CertDaysLeft;
    // An expired certificate is CRITICAL even with no limits set; -3 reads "expired 3 days ago".
    if (days < 0) {
      notes += ", the certificate expired " + std::to_string(-days) + " days ago";
      state = MS_Critical;
    } else {
      notes += ", certificate expires in " + std::to_string(days) + " days";
      // Here the limit counts as reached: with 30 and 7, 30 days left warns and 7 is CRITICAL.
      if (limits.CertCritDays && days <= *limits.CertCritDays)
        state = MS_Critical;
      else if (limits.CertWarnDays && days <= *limits.CertWarnDays)
        state = WorseState(state, MS_Warning);
    }
  }
  // A connection that was not measured keeps its label with the value U, while tls is left out
  // when there was no handshake.
  std::string perf = "connect=" + (f.Connect >= 0 ? SecondsText(f.Connect) + "s" : "U") + ";;;0";
  if (f.Tls >= 0) perf += " tls=" + SecondsText(f.Tls) + "s;;;0";
  perf += " first_reply=" + (f.FirstReply >= 0 ? SecondsText(f.FirstReply) + "s" : "U") + ";;;0";
  perf += " time=" + SecondsText(f.Total) + "s;" + Threshold(limits.WarnSeconds) + ";" +
          Threshold(limits.CritSeconds) + ";0";
  if (arrival != nullptr && failure.empty())
    perf += " arrival=" +
            (arrival->DelaySeconds ? SecondsText(*arrival->DelaySeconds) + "s" : std::string("U")) +
            ";;;0";
  if (f.CertDaysLeft)
    perf += " cert_days=" + std::to_string(*f.CertDaysLeft) + ";" + Threshold(limits.CertWarnDays) +
            ";" + Threshold(limits.CertCritDays);
  // Outside text (host names, server replies, file names) can neither add a line nor a "|".
  return {state, "SMTP " + std::string(MonitoringStateName(state)) + " - " +
                     FieldSafe(text + notes) + " | " + perf};
}

std::string FailureText(const TDeliveryObserver& run) {
  const std::optional<TStageKind> failing = FailingStage(run);
  std::string text = std::string(failing ? StageName(*failing) : "the run") + " failed";
  // An empty `failing` compares unequal to SK_Connect, so this needs no check of its own.
  if (failing == SK_Connect && !run.Facts().Proxy.empty()) {
    // Through a proxy: which one, and whether it was reached.
    for (const TStageRecord& s : run.Stages())
      if (s.Kind == SK_Connect && !s.Ok)
        return text + ": " + ProxyFailureText(run.Facts(), s.Error);
  }
  if (failing) {
    for (const TStageRecord& s : run.Stages()) {
      // The stage table maps a record's kind to the stage it counts as, so a record of another
      // kind can explain the failure too.
      if (s.Ok || StageRow(s.Kind).CountsAs != *failing) continue;
      // A login's reply lines are not kept: its code and enhanced code say enough.
      if (s.Answered && s.Kind != SK_Auth && !s.Reply.empty()) return text + ": " + s.Reply.front();
      if (s.Answered) return text + ": " + ReplyCodesText(s);
      if (!s.Error.empty()) return text + ": " + s.Error;
    }
  }
  // Reached when no failed record gave a reason: the first report line that is not an acceptance
  // explains the failure.
  for (const TReportLine& line : run.Report())
    if (line.Kind != RK_Accepted) return text + ": " + RenderReportLine(line);
  return text;
}

TMonitoringStatus MonitoringUnknown(const std::string& why) {
  return {MS_Unknown, "SMTP UNKNOWN - " + FieldSafe(why)};
}

}  // namespace qvx
