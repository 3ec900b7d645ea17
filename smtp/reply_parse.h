#pragma once

#include <cstdint>
#include <string_view>

#include "codec/stringlist.h"

namespace qvx {

// The pieces of an SMTP reply as the client reads them, from bytes alone (no connection).

// An RFC 3463 enhanced status code "class.subject.detail"; 0, 0, 0 when a line carries none.
struct TEnhancedCode {
  std::int32_t Class = 0;
  std::int32_t Subject = 0;
  std::int32_t Detail = 0;
};

// Takes the enhanced code from one reply line, from its 5th character on (the text after the
// code and its separator): the class one non-zero digit, subject and detail one to three
// characters each (read as numbers, 0 when not one). Anything incomplete gives 0, 0, 0; so does
// a class longer than one character. "250 5" gives 5, 5, 5 (each missing "." gives the whole
// rest back).
TEnhancedCode ParseEnhancedCode(std::string_view line);

// Decimal with an optional "+" or "-" and nothing else; 0 for anything else or on overflow.
std::int32_t DecimalOrZero(std::string_view text);

// The reply code a first line gives: its first three characters as a number; 0 when the line
// is shorter or they are not one.
std::int32_t ParseReplyCode(std::string_view line);

// True when `line` ends its reply: a "-" at position 4 (1-based) and nowhere before it
// continues it ("250-SIZE 1000"), anything else ends it ("250 OK", "250 X-FOO", "2-50").
bool EndsReply(std::string_view line);

// The capability lines of an EHLO reply: every line but the first, each from its 5th
// character on (a shorter line gives an empty one).
TStringList CapabilityLines(const TStringList& reply);

}  // namespace qvx
