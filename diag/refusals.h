#pragma once

#include <cstdint>
#include <string>

#include "diag/hints.h"
#include "diag/observer.h"
#include "diag/stage_table.h"

namespace qvx {

// Whether a refusal row holds for the login's outcome.
// LS_NoCredentials: none were given (with credentials, a refused login explains itself).
enum TLoginState { LS_Any, LS_NotLoggedIn, LS_LoggedIn, LS_NoCredentials };

// A figure of the run a refusal's meaning names in place of its "{}".
enum TRefusalFigure {
  RF_None,
  RF_Recipients,  // how many recipients the server took before it refused more ("2 recipients")
  RF_Size,        // the server's SIZE limit and the message's size
};

// A refusal read in context: the stages it is read at, the enhanced codes and plain reply codes
// that mean it, the login state it holds for and the words around the server's reply. An
// enhanced code matches alone; a plain code only when the reply carries no enhanced code, the
// row lists no enhanced code (the reply code alone decides) or the row lists words, one of
// which the reply's text must then hold (WordsAlways: for an enhanced code too). The first row
// that matches is taken. The hint is Lead, the server's reply, Meaning (its "{}" the Figure),
// then the caller's words for Action as a sentence of its own.
struct TRefusal {
  TStageSet Stages;
  const char* Enhanced[3];
  std::int32_t Codes[3];
  const char* Words[4];
  TLoginState Login;
  const char* Lead;
  const char* Meaning;
  bool WordsAlways = false;
  std::string THintActions::*Action = nullptr;
  TRefusalFigure Figure = RF_None;
};

// The first refusal row that reads `stage`'s reply: `loggedIn` when an AUTH exchange was
// accepted, `hasCredentials` when any were given. Null for a record that was accepted or got no
// whole reply line, and for a refusal no row knows.
const TRefusal* FindRefusal(const TStageRecord& stage, bool loggedIn, bool hasCredentials);

// Whether `text` holds `part`, ASCII case ignored: how a row's words are looked for in a reply.
bool ContainsNoCase(const std::string& text, const char* part);

}  // namespace qvx
