#pragma once

#include <string>
#include <string_view>

namespace qvx {

// The length of the valid UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 1 for an ASCII byte, or 0 when it is none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Outside text (a server's reply, a file's bytes, a file name) made safe for one line of a
// terminal: control characters (C0 but TAB, DEL, and the C1 range, ESC above all) and bytes
// that are no valid UTF-8 are shown as visible escapes ("\x1b", "\x9b", "\xc2\x9b" for an
// encoded C1 character), so that no escape sequence reaches the terminal and no CR or BS can
// overwrite what was shown before. Every other character, backslash included, is kept as it
// is; a text that needs nothing comes back unchanged.
std::string TerminalSafe(std::string_view text);

// TerminalSafe for a field of a line that other programs split (the monitoring status line):
// besides, "|" becomes "/" and TAB a space, so the text can neither end the field nor add one.
std::string FieldSafe(std::string_view text);

}  // namespace qvx
