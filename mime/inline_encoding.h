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
// written as "=?<CharsetToName(to)>?Q?...?=" words joined by single spaces. A word is cut
// after a space ("_") that makes its payload longer than 32 characters, and before a character
// that would make the word longer than 75 characters; characters are never split, and in a
// stateful set (ISO-2022-JP) every word is a conversion of its own, starting and ending in the
// initial state.
std::string EncodeWords(std::string_view text, TMimeChar from, TMimeChar to);

// The text unchanged when NeedsInlineEncoding is false and it holds no run without spaces too
// long for a header line (more than 997 characters), else EncodeWords into MailCharset.
std::string InlineEncodeText(std::string_view text, TMimeChar from);

// A bare address as it goes out, in the header and in the envelope alike: converted from `from`
// into UTF-8, its domain as A-labels (AddressToAscii, codec/idna.h). ASCII comes back as it is.
// What is then left outside ASCII (a local part, or a domain IDNA refuses) goes only to a server
// that offers SMTPUTF8 (RFC 6531), and in the header as UTF-8 (RFC 6532).
std::string OutgoingAddress(std::string_view address, TMimeChar from);

// An address for From/To/CC lines: the bare address when there is no display name; a display
// name that needs no encoding in double quotes: "\"" + name + "\" <" + address + ">"; a
// printable ASCII name holding a double quote or a backslash (typed as RFC 5322 quoted pairs,
// ExtractMailDisplayName) as a quoted string with those escaped again; any other display name
// as bare encoded words (only letters, digits and ! * + - unescaped, as a phrase requires) +
// " <" + address + ">". The address itself is its OutgoingAddress form.
std::string InlineEncodeAddress(std::string_view address, TMimeChar from);

// A field of ";"-separated addresses (";" inside double quotes does not separate, and a quote
// escaped by a backslash inside them does not end them) as an
// RFC 5322 address list: the InlineEncodeAddress form of each, empty ones left out, joined by
// ", ". A single address gives exactly its InlineEncodeAddress form.
std::string InlineEncodeAddressList(std::string_view text, TMimeChar from);

// An unstructured text (X-mailer, Content-Description) in 7 bits: unchanged when it is
// printable ASCII with no over-long run and nothing that reads as an encoded word; else the
// words from the first to the last one that cannot stand as they are become encoded words in
// MailCharset, the plain words around them stay.
std::string InlineEncodeFreeText(std::string_view text, TMimeChar from);

// A MIME parameter: attribute="value" for printable ASCII without " and \ (and no over-long
// run); otherwise RFC 2231 in UTF-8, attribute*=UTF-8''%XX..., continued as attribute*0*=,
// attribute*1*= ... in pieces of at most 60 characters cut between characters.
std::string EncodeHeaderParameter(std::string_view attribute, std::string_view value,
                                  TMimeChar from);

// The text with its encoded words (Q or B, any known charset; unknown names read as
// ISO-8859-1) decoded into `to`. White space between two encoded words disappears; words of
// any other shape and a text without a complete word stay as they are.
std::string InlineDecodeText(std::string_view text, TMimeChar to);

}  // namespace qvx
