#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response_reader.h"

namespace qvx {

// The meaning of one IMAP response (RFC 3501 section 7), from its bytes alone: what the client
// of this folder uses of it, everything else kept as the raw pieces.

enum TImapKind {
  IK_Tagged,        // "A0001 OK ..." ends a command
  IK_Untagged,      // "* ..."
  IK_Continuation,  // "+ ..." asks for the rest of a command
  IK_Unknown        // none of the three (an empty line, a tag holding a bad character)
};

enum TImapStatus { IS_None, IS_Ok, IS_No, IS_Bad, IS_Preauth, IS_Bye };

// What an untagged response carries.
enum TImapData {
  ID_Status,      // OK, NO, BAD, PREAUTH or BYE (see Status, Code, Text)
  ID_Capability,  // "* CAPABILITY ..."
  ID_List,        // "* LIST (flags) delimiter name"
  ID_Search,      // "* SEARCH n ..."
  ID_Fetch,       // "* n FETCH (...)"
  ID_Exists,      // "* n EXISTS"
  ID_Expunge,     // "* n EXPUNGE"
  ID_Recent,      // "* n RECENT"
  ID_Flags,       // "* FLAGS (...)"
  ID_Other        // anything else (Keyword names it)
};

struct TImapListEntry {
  std::vector<std::string> Flags;  // as sent ("\HasNoChildren", "\Junk")
  std::string Delimiter;           // one character; empty for NIL (a flat name space)
  std::string Name;                // from an atom, a quoted string or a literal, unquoted
};

struct TImapFetch {
  std::uint32_t Uid = 0;  // 0: none in the response
  bool HasFlags = false;
  std::vector<std::string> Flags;
  bool HasHeader = false;  // BODY[HEADER] (or RFC822.HEADER) was there; NIL gives an empty one
  std::string Header;
  bool HasBody = false;  // BODY[] (or RFC822): the whole message
  std::string Body;
};

struct TImapResponse {
  TImapKind Kind = IK_Unknown;
  std::string Tag;  // of a tagged response
  TImapStatus Status = IS_None;
  // The response code in brackets, its name upper-cased ("UIDVALIDITY"), its arguments as
  // sent ("1798941574"); empty when none.
  std::string Code;
  std::string CodeArgs;
  // The human text after the code; a continuation's whole text (a SASL challenge).
  std::string Text;
  TImapData Data = ID_Other;
  std::string Keyword;       // the untagged data's name, upper-cased ("EXISTS", "ESEARCH")
  std::uint32_t Number = 0;  // the message number of EXISTS, EXPUNGE, RECENT and FETCH
  // CAPABILITY data, or a [CAPABILITY ...] code, each name upper-cased.
  std::vector<std::string> Capabilities;
  TImapListEntry List;
  std::vector<std::uint32_t> Search;
  TImapFetch Fetch;
  std::vector<std::string> Flags;  // FLAGS data
  // The data could not be read as its keyword says (a LIST without a name, a SEARCH with a
  // word that is no number); what it should have carried is left empty. Problem says why.
  bool Malformed = false;
  std::string Problem;
};

// "OK", "NO", "BAD", "PREAUTH", "BYE"; "" for IS_None.
const char* ImapStatusName(TImapStatus status);

// Parses one response taken out by TImapResponseReader. Never fails: what it cannot read is
// IK_Unknown, IS_None or Malformed with Problem set.
TImapResponse ParseImapResponse(const TImapRawResponse& raw);

// The upper-cased words of `text` (a capability list), split at spaces.
std::vector<std::string> CapabilityWords(std::string_view text);

// The numbers of a code's arguments ("3 7" of [APPENDUID 3 7]); empty when any word is no
// 32-bit number.
std::vector<std::uint32_t> CodeNumbers(std::string_view args);

}  // namespace qvx
