#pragma once

#include <string>
#include <string_view>

#include "mime/charset.h"

namespace qvx {

// RFC 2047 encoded words for header texts. Only the Q form is written; Q and B are read.

// True when the text holds a byte 0x00..0x1F or 0x7F..0xFF or one of  " ( ) , / : ; < = > ? @
// [ \ ]  (space, ".", "-" and "_" never trigger).
bool NeedsInlineEncoding(std::string_view text);

// Unconditionally: the text converted from `from` into `to` (with substitution), Q-escaped and
// written as "=?<CharsetToName(to)>?Q?...?=" words joined by single spaces. A word is cut only
// after a space ("_") that makes its payload longer than 32 characters, so a long run without
// spaces stays one word.
std::string EncodeWords(std::string_view text, TMimeChar from, TMimeChar to);

// The text unchanged when NeedsInlineEncoding is false, else EncodeWords into the
// BestCharset of PreferredCharsets.
std::string InlineEncodeText(std::string_view text, TMimeChar from);

// An address for From/To/CC lines: the bare address when there is no display name, else
// "\"" + InlineEncodeText(name) + "\" <" + address + ">".
std::string InlineEncodeAddress(std::string_view address, TMimeChar from);

// The text with its encoded words (Q or B, any known charset; unknown names read as
// ISO-8859-1) decoded into `to`. White space between two encoded words disappears; words of
// any other shape and a text without a complete word stay as they are.
std::string InlineDecodeText(std::string_view text, TMimeChar to);

}  // namespace qvx
