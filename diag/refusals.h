#pragma once

#include <cstdint>
#include <string>

#include "diag/observer.h"
#include "diag/stage_table.h"

namespace qvx {

// Whether a refusal row holds for the login's outcome.
// LS_NoCredentials: none were given (with credentials, a refused login explains itself).
enum TLoginState { LS_Any, LS_NotLoggedIn, LS_LoggedIn, LS_NoCredentials };

// A refusal read in context: the stages it is read at, the enhanced codes and plain reply codes
// that mean it, the login state it holds for and the words around the server's reply. An
// enhanced code matches alone; a plain code only when the reply carries no enhanced code or the
// row lists words, one of which the reply's text must then hold (WordsAlways: for an enhanced
// code too). The first row that matches is taken.
struct TRefusal {
  TStageSet Stages;
  const char* Enhanced[3];
  std::int32_t Codes[3];
  const char* Words[4];
  TLoginState Login;
  const char* Lead;
  const char* Meaning;
  bool WordsAlways = false;
};

// The first refusal row that reads `stage`'s reply: `loggedIn` when an AUTH exchange was
// accepted, `hasCredentials` when any were given. Null for a record that was accepted or got no
// whole reply line, and for a refusal no row knows.
const TRefusal* FindRefusal(const TStageRecord& stage, bool loggedIn, bool hasCredentials);

// Whether `text` holds `part`, ASCII case ignored: how a row's words are looked for in a reply.
bool ContainsNoCase(const std::string& text, const char* part);

}  // namespace qvx
