/*
 * Turns a check's results into gauge samples, prints them as OpenMetrics text and carries them
 * through an encoding of one line per sample that can be read back. RunMetrics collects the
 * samples, and MetricsText groups them by family, so a list that mixes several accounts still
 * yields one block per family. Encoding and decoding fit together as long as both sides use the
 * same family numbers. WriteMetricsFile puts the text in place by a rename, so a reader of the
 * path sees either the old file or the new one.
 */
#include "diag/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "diag/stage_table.h"

namespace qvx {

namespace {

struct TFamilyRow {
  TMetricFamily Id;
  const char* Name;
  const char* Unit;  // OpenMetrics UNIT (the name's suffix); empty for none
  const char* Help;
};

// MetricsText walks this table and matches samples by Id, so the order of the rows is the order of
// the output.
constexpr TFamilyRow kFamilies[] = {
    {MF_Success, "quenvarox_check_success", "", "1 when the check passed (exit status 0), else 0"},
    {MF_ExitCode, "quenvarox_check_exit_code", "",
     "the exit status of the check (one per first failing stage)"},
    {MF_RunSeconds, "quenvarox_run_duration_seconds", "seconds",
     "the whole run, the arrival check included"},
    {MF_StageSeconds, "quenvarox_stage_duration_seconds", "seconds",
     "each SMTP stage, from its command to its reply"},
    {MF_CertSeconds, "quenvarox_certificate_expiry_seconds", "seconds",
     "time left until the SMTP server certificate's notAfter (negative: expired)"},
    {MF_Arrived, "quenvarox_arrival_found", "",
     "1 when the test mail was found in the mailbox, in the folder named"},
    {MF_ArrivalSeconds, "quenvarox_arrival_delay_seconds", "seconds",
     "from the reply to DATA until the mail was seen in the mailbox"},
    {MF_LastRun, "quenvarox_last_run_timestamp_seconds", "seconds",
     "when the check ran (Unix time)"},
};
static_assert(std::size(kFamilies) == kMetricFamilyCount, "a row per family, in order");

std::string Escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double value) {
  // NaN equals nothing, itself included, so the search below would find no match for it.
  if (std::isnan(value)) return "NaN";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  // The shortest form that reads back the same.
  for (int precision = 1; precision < 17; ++precision) {
    char shorter[40];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    // 0.1 is found with one digit and 1700000000 with two, as 1.7e+09. Seventeen digits are enough
    // for a double to read back exactly, so the first text serves when no shorter one does.
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// Fields of one encoded sample are separated by TAB, samples by LF; a TAB or LF inside a field
// is escaped as "\t" / "\n", a backslash as "\\".
std::string Field(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      fields.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      // The character after a backslash is taken together with it, so an escaped tab does not
      // split the field. A character other than t or n stands for itself, which also turns a
      // doubled backslash into one. A lone backslash at the end of the line is kept.
      const char next = line[++i];
      fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

}  // namespace

std::vector<TMetricSample> RunMetrics(const TMetricsRun& run) {
  std::vector<TMetricSample> samples;
  auto add = [&](TMetricFamily family, double value,
                 std::vector<std::pair<std::string, std::string>> labels = {}) {
    samples.push_back({family, std::move(labels), value, run.Account});
  };
  add(MF_Success, run.ExitCode == 0 ? 1 : 0);
  add(MF_ExitCode, run.ExitCode);
  add(MF_RunSeconds, run.Seconds);
  if (run.Observer != nullptr) {
    // One sample per stage: the first record of each (a run with many recipients has many RCPT
    // records; their sum is the stage's time).
    double seconds[SK_Other + 1] = {};
    bool seen[SK_Other + 1] = {};
    for (const TStageRecord& s : run.Observer->Stages()) {
      // RCPT records of 120, 80 and 100 ms add up to 0.3 seconds. An end before the start counts
      // as 0, so a record without an end time cannot lower the sum.
      seconds[s.Kind] += static_cast<double>(s.EndMs >= s.StartMs ? s.EndMs - s.StartMs : 0) / 1000;
      seen[s.Kind] = true;
    }
    for (int kind = 0; kind <= SK_Other; ++kind)
      if (seen[kind])
        add(MF_StageSeconds, seconds[kind], {{"stage", StageName(static_cast<TStageKind>(kind))}});
    std::int64_t notAfter = 0;
    const TCertificateCard& card = run.Observer->Certificate();
    if (card.Present && CertificateNotAfter(card, notAfter))
      add(MF_CertSeconds, static_cast<double>(notAfter - static_cast<std::int64_t>(run.Now)));
  }
  // Without a mailbox check there are no arrival samples, which keeps "not looked for" apart from
  // "not found".
  if (run.Arrival != nullptr && run.Arrival->Arrival && run.Arrival->Arrival->Check.Made) {
    const TMailboxCheck& c = run.Arrival->Arrival->Check;
    // Both places get a sample: a mail found in junk gives 0 for the folder and 1 for junk. A mail
    // not found gives two zeros and no delay.
    for (const TFoundIn where : {FI_Folder, FI_Junk})
      add(MF_Arrived, c.Find.FoundIn == where ? 1 : 0, {{"folder", FoundInName(where)}});
    if (c.Find.FoundIn != FI_None) add(MF_ArrivalSeconds, static_cast<double>(c.DelayMs) / 1000);
  }
  add(MF_LastRun, static_cast<double>(run.Now));
  return samples;
}

std::string MetricsText(const std::vector<TMetricSample>& samples) {
  std::string text;
  for (const TFamilyRow& family : kFamilies) {
    bool any = false;
    for (const TMetricSample& s : samples) {
      if (s.Family != family.Id) continue;
      // The header waits for the first matching sample, so a family without samples leaves no
      // lines.
      if (!any) {
        text += std::string("# TYPE ") + family.Name + " gauge\n";
        if (*family.Unit != '\0')
          text += std::string("# UNIT ") + family.Name + " " + family.Unit + "\n";
        text += std::string("# HELP ") + family.Name + " " + family.Help + "\n";
        any = true;
      }
      text += std::string(family.Name) + "{account=\"" + Escaped(s.Account) + "\"";
      for (const auto& [name, value] : s.Labels) text += "," + name + "=\"" + Escaped(value) + "\"";
      text += "} " + Number(s.Value) + "\n";
    }
  }
  // OpenMetrics requires this last line; without it a parser takes the text as cut short.
  return text + "# EOF\n";
}

std::string EncodeMetricSamples(const std::vector<TMetricSample>& samples) {
  std::string text;
  for (const TMetricSample& s : samples) {
    // Family number, value and account come first, then a name and a value per label, so a line
    // has an odd number of fields, at least three. DecodeMetricSamples rejects lines of another
    // shape.
    text += std::to_string(s.Family) + "\t" + Number(s.Value) + "\t" + Field(s.Account);
    for (const auto& [name, value] : s.Labels) text += "\t" + Field(name) + "\t" + Field(value);
    text += "\n";
  }
  return text;
}

// On false, samples still holds what was decoded before the bad line. An empty text is valid and
// gives no samples.
bool DecodeMetricSamples(const std::string& text, std::vector<TMetricSample>& samples) {
  samples.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    const std::vector<std::string> f = SplitFields(text.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 3 || f.size() % 2 == 0) return false;
    char* stop = nullptr;
    const long family = std::strtol(f[0].c_str(), &stop, 10);
    if (f[0].empty() || *stop != '\0' || family < 0 || family >= kMetricFamilyCount) return false;
    TMetricSample s;
    s.Family = static_cast<TMetricFamily>(family);
    s.Value = std::strtod(f[1].c_str(), &stop);
    if (f[1].empty() || *stop != '\0') return false;
    s.Account = f[2];
    for (std::size_t i = 3; i + 1 < f.size(); i += 2) s.Labels.emplace_back(f[i], f[i + 1]);
    samples.push_back(std::move(s));
  }
  return true;
}

std::string WriteMetricsFile(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot first: a text-file collector reads only *.prom files, so it never takes this one.
  std::string temp = folder + "/." + name + ".XXXXXX";
  // mkstemp replaces the X's in the string itself, so temp then holds the real name. The file must
  // lie in the target's folder because rename cannot cross file systems.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return "cannot create a file in " + folder + ": " + std::strerror(errno);
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A signal came before a byte was written, so the same write is tried again.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  const int error = errno;
  // mkstemp creates the file for its owner alone; the mode change lets other users' processes read
  // it. The data is synced before the rename, so that a crash does not leave the final name on an
  // incomplete file.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int why = !ok ? (written < text.size() ? error : syncError) : errno;
    ::unlink(temp.c_str());
    return "cannot write " + path + ": " + std::strerror(why);
  }
  return "";
}

}  // namespace qvx
