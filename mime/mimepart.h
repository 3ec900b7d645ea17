#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/stream.h"
#include "codec/stringlist.h"
#include "mime/charset.h"

namespace qvx {

// Kind of a part; ordinals are fixed.
enum TMimePrimary { MP_TEXT, MP_MULTIPART, MP_MESSAGE, MP_BINARY };

// Transfer encoding of a part; ordinals are fixed.
enum TMimeEncoding { ME_7BIT, ME_8BIT, ME_QUOTED_PRINTABLE, ME_BASE64, ME_UU, ME_XX };

class TMimePart;
using THookWalkPart = std::function<void(TMimePart& sender)>;

// One node of a MIME tree: a text, a binary attachment, an embedded message or a multipart
// container. Owns its sub-parts. Nothing here reports errors: unknown names fall back to
// MP_BINARY, ME_7BIT and ISO_8859_1.
class TMimePart {
 public:
  TMimePart();
  ~TMimePart();
  TMimePart(const TMimePart&) = delete;
  TMimePart& operator=(const TMimePart&) = delete;

  // Primary type as assigned ("text", "Multipart", "application"). Assigning it sets
  // PrimaryCode from the upper-cased text: TEXT*, MULTIPART*, MESSAGE*, else MP_BINARY.
  const std::string& Primary() const { return Primary_; }
  void SetPrimary(std::string value);
  TMimePrimary PrimaryCode = MP_TEXT;

  std::string Secondary;

  // Transfer encoding as text. Assigning it sets EncodingCode from the upper-cased text:
  // 8BIT*, QUOTED-PRINTABLE*, BASE64*, X-UU*, X-XX*, else ME_7BIT.
  const std::string& Encoding() const { return Encoding_; }
  void SetEncoding(std::string value);
  TMimeEncoding EncodingCode = ME_7BIT;

  // Set name assumed when a parsed text part names none.
  std::string DefaultCharset;

  // Set name as text. A non-empty value also sets CharsetCode (CharsetFromName); an empty
  // one changes nothing.
  const std::string& Charset() const { return Charset_; }
  void SetCharset(std::string value);
  TMimeChar CharsetCode = ISO_8859_1;  // set of the encoded body, named in Content-type
  TMimeChar TargetCharset;             // set of the local, unencoded text

  std::string Description;
  std::string Disposition;  // written in lower case
  std::string ContentID;
  std::string Boundary;
  std::string FileName;

  TStringList Lines;           // everything of this part and its sub-parts, built by BuildLines
  TStringList PartBody;        // encoded body lines
  TStringList Headers;         // this part's header lines
  TStringList PrePart;         // between the header and the first boundary
  TStringList PostPart;        // after the closing boundary
  TMemoryStream DecodedLines;  // raw body bytes (the local set for text parts)

  THookWalkPart OnWalkPart;  // reserved; nothing calls it
  std::int32_t MaxLineLength = 78;
  std::int32_t SubLevel = 0;
  std::int32_t MaxSubLevel = -1;                       // parsing depth limit; -1 = none
  bool AttachInside() const { return AttachInside_; }  // parsing met a uuencoded block
  bool ConvertCharset = true;
  bool ForcedHTMLConvert = false;  // reserved; nothing reads it

  // Clears type, encoding, charset texts and the descriptive fields, restores the codes to
  // MP_TEXT / ME_7BIT / ISO_8859_1 / SystemCharset, empties body, header, pre- and post-part
  // lists and DecodedLines and frees all sub-parts. Lines, DefaultCharset, MaxLineLength,
  // SubLevel and MaxSubLevel stay.
  void ResetPart();

  std::size_t SubPartCount() const { return subParts_.size(); }
  // Zero-based; nullptr when index >= SubPartCount().
  TMimePart* SubPartAt(std::size_t index) const;
  void FreeSubParts() { subParts_.clear(); }
  // Appends a child that inherits DefaultCharset and MaxSubLevel, one level deeper.
  TMimePart& NewSubPart();
  bool SubLevelAllowed() const;

  // Sets Primary and Secondary from the file extension (upper-cased, without the dot; the
  // whole name when there is none); application/octet-stream for anything not in the table.
  void TypeFromFileName(std::string_view fileName);

  // Fills PartBody from DecodedLines: Base64 in 54-byte pieces, quoted-printable in lines of
  // at most kQuotedPrintableLine characters (MaxLineLength when smaller) with soft breaks, or
  // 7bit/8bit lines unchanged. Text bodies are converted from TargetCharset to CharsetCode
  // (without a byte-order mark: the set is named in Content-type) unless the encoding is 7bit.
  void EncodeBody();
  // Rebuilds Headers: Content-type, Content-Transfer-Encoding, Content-ID,
  // Content-Disposition, Content-Description (absent ones skipped).
  void WriteContentHeaders();
  // Rebuilds Lines from the folded Headers, an empty line, the sub-parts between boundaries
  // and PartBody. Neither encodes nor rewrites headers. The sub-parts' lines are written
  // straight into this part's Lines (each sub-part rebuilds its own on its next BuildLines),
  // so their Lines are empty afterwards. With `takeBodies`, each PartBody is moved into Lines
  // instead of copied (the parts are left without bodies), for a tree built once.
  void BuildLines(bool takeBodies = false);

  // Parsing: splits Lines into Headers, PrePart, sub-parts, PostPart and PartBody.
  // Recursion stops at MaxSubLevel and, whatever MaxSubLevel says, at kHardSubLevelLimit.
  void ParseFromLines();
  // Reads the Content-* fields from Headers.
  void ReadContentHeaders();
  // True when the upper-cased line begins with "BEGIN " and has a non-empty rest after it.
  static bool IsUuBeginLine(std::string_view line);

  // The longest quoted-printable body line, a soft break's "=" included (RFC 2045 section 6.7).
  static constexpr std::int32_t kQuotedPrintableLine = 76;
  // Nesting guard for parsing hostile input when MaxSubLevel is -1.
  static constexpr std::int32_t kHardSubLevelLimit = 64;

  // Folds one header line at MaxLineLength (after "; " or ", ", or before a space); the
  // continuation pieces keep their leading space.
  // Appends the Base64 body lines of `bytes` (one 72-character line per 54 bytes) to `out`. A
  // body given in runs gives the same lines when every run but the last is a multiple of
  // kBase64Piece bytes.
  // The lines are kept as the bytes they are made from (TStringList::AddEncodedBlock), made
  // whenever they are read.
  static constexpr std::size_t kBase64Piece = 54;
  static void AppendBase64Lines(std::string_view bytes, TStringList& out);

  static void FoldHeaderLine(std::string_view line, std::int32_t maxLineLength,
                             std::vector<std::string>& out);

 private:
  // Number of lines BuildLines gives, and the lines themselves appended to `out`; `folded`
  // holds each part's folded headers between the two passes.
  std::size_t CountLines(std::vector<std::vector<std::string>>& folded) const;
  void AppendLines(TStringList& out, std::vector<std::vector<std::string>>& folded,
                   std::size_t& next, bool takeBodies);
  void AddBodyLine(TStringList& list, std::string line);
  void EncodeQuotedPrintableItem(std::string_view item, bool softEnd);

  std::string Primary_;
  std::string Encoding_;
  std::string Charset_;
  bool AttachInside_ = false;
  std::vector<std::unique_ptr<TMimePart>> subParts_;
};

// A new boundary: the millisecond tick as 8 upper-case hex digits (one more than the last
// boundary's when the tick has not moved on; no wait), "_", a clock-seeded random number in
// 0..2147483646 as 8 hex digits, and "_Corvane_boundary" (34 characters). Two calls one after
// the other always differ, in their first part too.
std::string NewBoundary();

}  // namespace qvx
