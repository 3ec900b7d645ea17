#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "smtp/session_trace.h"

namespace qvx {

// Everything the diagnostics say about one stage, in one row: its name in the JSON document and
// the transcript, the label of its report line, the stage a failure here is put down to, and
// (for the stages that own one) the command line's exit status with its meaning.
struct TStageRow {
  TStageKind Stage;
  const char* Name;         // "ehlo"
  const char* Label;        // after "SMTP ERROR: " ("MailFrom"); nullptr: no report line of its own
  TStageKind CountsAs;      // a failure here is this stage's failure (HELO counts as EHLO)
  int ExitCode;             // the exit status when CountsAs is the first failing stage
  const char* Description;  // that exit status in words; nullptr when CountsAs is another row
  const char* ReplyName;    // its reply in a hint's words ("the reply to EHLO")
  bool FailsAcceptedRun;    // a failure here counts even when the mail was accepted
};

// A set of stages as bits: the stages a hint rule or a refusal row reads.
using TStageSet = std::uint32_t;
constexpr TStageSet StageBit(TStageKind kind) {
  return TStageSet{1} << kind;
}
// The stages that read a reply of the server.
constexpr TStageSet kReplyStages = StageBit(SK_Greeting) | StageBit(SK_Ehlo) | StageBit(SK_Helo) |
                                   StageBit(SK_StartTls) | StageBit(SK_Auth) | StageBit(SK_Mail) |
                                   StageBit(SK_Rcpt) | StageBit(SK_Data) | StageBit(SK_Message) |
                                   StageBit(SK_Rset) | StageBit(SK_Quit);

// One row per TStageKind, in enumeration (protocol) order; SK_Other's row is the failure outside
// the session (an error raised during the run).
std::span<const TStageRow> StageTable();
const TStageRow& StageRow(TStageKind stage);
const char* StageName(TStageKind stage);

// The exit status for a run whose first failing stage is `failing`; 0 when none failed.
int StageExitCode(std::optional<TStageKind> failing);

// How far a session runs: the probes stop after their stage and send no mail; SL_Full is the
// delivery itself.
enum TStopLevel { SL_Connect, SL_Tls, SL_Ehlo, SL_Auth, SL_Rcpt, SL_Full };
// "connect", "tls", "ehlo", "auth", "rcpt", "full".
const char* StopLevelName(TStopLevel level);
// The probe levels by name ("connect" ... "rcpt"); false for anything else, "full" included.
bool ParseProbeLevel(std::string_view text, TStopLevel& level);

}  // namespace qvx
