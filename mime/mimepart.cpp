/*
 * Turns one node of a MIME tree into mail lines and back. To send, a caller sets the type and
 * encoding, puts raw bytes in DecodedLines, runs EncodeBody and then WriteContentHeaders, and
 * finally calls BuildLines on the root, which walks the tree twice: once to fold headers and count
 * lines, once to write them. To receive, ParseFromLines splits Lines at the boundaries, hands each
 * range to a new sub-part and recurses. Both directions choose their path by PrimaryCode and
 * EncodingCode, which the setters derive from the type and encoding texts, so changing a text
 * without its setter would leave the two apart.
 */
#include "mime/mimepart.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <utility>

#include "codec/strutil.h"
#include "codec/transfer.h"
#include "mime/byte_order.h"
#include "mime/inline_encoding.h"

namespace qvx {

namespace {

// The comparison is case-sensitive, so callers upper-case the text first when case must not
// matter. Boundary lines are compared exactly as they stand.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The value of a header line: what follows the first ":", trimmed.
std::string HeaderValue(std::string_view line) {
  // A line without a colon gives an empty value. Later colons stay in the value, because the
  // search stops at the first.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return TrimBlanks(line.substr(colon + 1));
}

struct TFileType {
  std::string_view Extension, Primary, Secondary;
};

// Extensions are in upper case because TypeFromFileName upper-cases the name before it compares.
// The row count is part of the type and has to be raised with each new row. No row is a text type,
// so a type found here always leads to MP_BINARY.
constexpr std::array<TFileType, 26> kFileTypes{{
    {"AU", "audio", "basic"},
    {"AVI", "video", "x-msvideo"},
    {"BMP", "image", "BMP"},
    {"DOC", "application", "MSWord"},
    {"EPS", "application", "Postscript"},
    {"GIF", "image", "GIF"},
    {"JPEG", "image", "JPEG"},
    {"JPG", "image", "JPEG"},
    {"MID", "audio", "midi"},
    {"MOV", "video", "quicktime"},
    {"MPEG", "video", "MPEG"},
    {"MPG", "video", "MPEG"},
    {"MP2", "audio", "mpeg"},
    {"MP3", "audio", "mpeg"},
    {"PDF", "application", "PDF"},
    {"PNG", "image", "PNG"},
    {"PS", "application", "Postscript"},
    {"QT", "video", "quicktime"},
    {"RA", "audio", "x-realaudio"},
    {"RTF", "application", "RTF"},
    {"SND", "audio", "basic"},
    {"TIF", "image", "TIFF"},
    {"TIFF", "image", "TIFF"},
    {"WAV", "audio", "x-wav"},
    {"WPD", "application", "Wordperfect5.1"},
    {"ZIP", "application", "ZIP"},
}};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" that is not followed by two hex digits is kept as it stands: "a%20b" becomes "a b", while
// "100%" and "%4x" come out unchanged. The result is raw bytes in whatever set the sender used.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// An RFC 2231 parameter (name*=charset'language'%XX..., or in pieces name*0*=, name*1*=,
// name*2= ...) converted into `to`; empty when the value has none.
std::string ExtendedParameter(std::string_view value, std::string_view name, TMimeChar to) {
  // The "*" belongs to the prefix, so the plain form "name=" never matches here. For
  // "name*0*=utf-8''a%20; name*1=b" the tails are "0*" and "1": the first is percent-decoded as
  // piece 0, the second only unquoted as piece 1, and the result is "a b". A bare "name*=" has an
  // empty tail and counts as an extended piece 0.
  const std::string prefix = UpperAscii(name) + "*";
  // The map is ordered by piece number, so pieces may arrive in any order. A repeated number
  // replaces the earlier piece, and a gap in the numbers is closed up without notice.
  std::map<int, std::string> pieces;
  std::string charset;
  std::string_view rest(value);
  while (!rest.empty()) {
    const std::string item = TrimBlanks(FetchQuoted(rest, ";", "\""));
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = UpperAscii(TrimBlanks(std::string_view(item).substr(0, eq)));
    if (!StartsWith(key, prefix)) continue;
    std::string_view tail = std::string_view(key).substr(prefix.size());
    const bool extended = tail.empty() || tail.back() == '*';
    if (!tail.empty() && tail.back() == '*') tail.remove_suffix(1);
    int number = 0;
    if (!tail.empty()) {
      // At most three digits are accepted, which keeps the number at 999 or below and rules out
      // overflow. One non-digit sets the number to -1, where it stays, and the item is then
      // skipped.
      if (tail.size() > 3) continue;
      for (char c : tail) {
        if (c < '0' || c > '9') number = -1;
        if (number >= 0) number = number * 10 + (c - '0');
      }
      if (number < 0) continue;
    }
    std::string text = TrimBlanks(std::string_view(item).substr(eq + 1));
    if (!extended) {
      pieces[number] = UnquoteText(text, '"');
      continue;
    }
    // Only piece 0 can carry the charset and language prefix. Without two apostrophes the whole
    // text is taken as the value, and the charset stays empty.
    if (number == 0) {
      // charset'language'value
      const std::size_t first = text.find('\'');
      const std::size_t second = first == std::string::npos ? first : text.find('\'', first + 1);
      if (second != std::string::npos) {
        charset = text.substr(0, first);
        text.erase(0, second + 1);
      }
    }
    pieces[number] = PercentDecode(text);
  }
  std::string bytes;
  for (const auto& [number, piece] : pieces) bytes += piece;
  if (bytes.empty()) return bytes;
  // Conversion waits until all pieces are joined, because a multi-byte character may be split
  // between two of them. Without a named charset the bytes are taken to be in the target set
  // already.
  return TranscodeText(bytes, charset.empty() ? to : CharsetFromName(charset), to);
}

// A file-name parameter: its plain form, else its RFC 2231 form.
std::string NameParameter(std::string_view value, std::string_view name, TMimeChar to) {
  // The plain form wins when both are present. It is returned unconverted; ReadContentHeaders
  // decodes any inline encoding in it afterwards.
  std::string plain = HeaderParameter(value, name);
  if (!plain.empty()) return plain;
  return ExtendedParameter(value, name, to);
}

}  // namespace

TMimePart::TMimePart()
    : DefaultCharset(CharsetToName(SystemCharset())), TargetCharset(SystemCharset()) {}

// Sub-parts go first, then the lists and the stream (member order does the rest).
TMimePart::~TMimePart() {
  FreeSubParts();
}

// Only the start of the text is compared, and Primary_ keeps its spelling for the header. An empty
// value gives MP_BINARY, unlike a new or reset part, whose empty Primary_ goes with MP_TEXT.
void TMimePart::SetPrimary(std::string value) {
  Primary_ = std::move(value);
  const std::string upper = UpperAscii(Primary_);
  if (StartsWith(upper, "TEXT")) {
    PrimaryCode = MP_TEXT;
  } else if (StartsWith(upper, "MULTIPART")) {
    PrimaryCode = MP_MULTIPART;
  } else if (StartsWith(upper, "MESSAGE")) {
    PrimaryCode = MP_MESSAGE;
  } else {
    PrimaryCode = MP_BINARY;
  }
}

// Anything unrecognised, "binary" and the empty text included, becomes ME_7BIT. That also switches
// off charset conversion in EncodeBody.
void TMimePart::SetEncoding(std::string value) {
  Encoding_ = std::move(value);
  const std::string upper = UpperAscii(Encoding_);
  if (StartsWith(upper, "8BIT")) {
    EncodingCode = ME_8BIT;
  } else if (StartsWith(upper, "QUOTED-PRINTABLE")) {
    EncodingCode = ME_QUOTED_PRINTABLE;
  } else if (StartsWith(upper, "BASE64")) {
    EncodingCode = ME_BASE64;
  } else if (StartsWith(upper, "X-UU")) {
    EncodingCode = ME_UU;
  } else if (StartsWith(upper, "X-XX")) {
    EncodingCode = ME_XX;
  } else {
    EncodingCode = ME_7BIT;
  }
}

void TMimePart::SetCharset(std::string value) {
  // ReadContentHeaders relies on this: it sets the default charset first, and a Content-Type
  // without a charset parameter then leaves that default in place.
  if (value.empty()) return;
  Charset_ = std::move(value);
  CharsetCode = CharsetFromName(Charset_);
}

// The texts are cleared directly and not through the setters, since SetPrimary("") would leave
// MP_BINARY. Lines has to survive, because ParseFromLines resets the part and then reads its input
// from there. A TargetCharset or ConvertCharset chosen earlier is lost, so set them after the
// reset.
void TMimePart::ResetPart() {
  Primary_.clear();
  Encoding_.clear();
  Charset_.clear();
  Secondary.clear();
  Disposition.clear();
  ContentID.clear();
  Description.clear();
  Boundary.clear();
  FileName.clear();
  PrimaryCode = MP_TEXT;
  EncodingCode = ME_7BIT;
  CharsetCode = ISO_8859_1;
  TargetCharset = SystemCharset();
  AttachInside_ = false;
  ConvertCharset = true;
  ForcedHTMLConvert = false;
  PartBody.Clear();
  Headers.Clear();
  PrePart.Clear();
  PostPart.Clear();
  DecodedLines.Clear();
  FreeSubParts();
}

TMimePart* TMimePart::SubPartAt(std::size_t index) const {
  return index < subParts_.size() ? subParts_[index].get() : nullptr;
}

// Each child has its own heap allocation, so the returned reference stays valid while more
// siblings are added, until FreeSubParts or ResetPart on this part. TargetCharset and
// MaxLineLength are not inherited; the child starts with their defaults.
TMimePart& TMimePart::NewSubPart() {
  auto child = std::make_unique<TMimePart>();
  child->DefaultCharset = DefaultCharset;
  child->MaxSubLevel = MaxSubLevel;
  child->SubLevel = SubLevel + 1;
  subParts_.push_back(std::move(child));
  return *subParts_.back();
}

// The question is whether this part may have children. With MaxSubLevel 2, parts at levels 0 and 1
// may, and those at level 2 may not; with 0 even the root is not split.
bool TMimePart::SubLevelAllowed() const {
  return MaxSubLevel == -1 || SubLevel < MaxSubLevel;
}

// "dir.d/photo.JPG" is cut to "photo.JPG", then to ".JPG" and "JPG", and gives image/JPEG.
// "a.tar.gz" is looked up as "GZ", which has no row, and becomes application/octet-stream. A file
// named just "pdf" is typed as PDF, because without a dot the name itself is looked up.
void TMimePart::TypeFromFileName(std::string_view fileName) {
  SetPrimary("");
  Secondary.clear();
  // Extension: after the last "." that follows the last path separator.
  const std::size_t sep = fileName.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? fileName : fileName.substr(sep + 1);
  const std::size_t dot = base.rfind('.');
  std::string ext = UpperAscii(dot == std::string_view::npos ? fileName : base.substr(dot));
  if (const std::size_t first = ext.find('.'); first != std::string::npos) ext.erase(0, first + 1);
  for (const TFileType& row : kFileTypes) {
    if (ext == row.Extension) {
      SetPrimary(std::string(row.Primary));
      Secondary = row.Secondary;
      break;
    }
  }
  if (Primary_.empty()) SetPrimary("application");
  if (Secondary.empty()) Secondary = "octet-stream";
}

// Wraps one quoted-printable encoded item into lines of at most kQuotedPrintableLine characters
// (MaxLineLength when smaller), a soft break's "=" included: the break goes before the last "="
// escape or space of the window, so an escape is never split (RFC 2045 section 6.7, rule 5).
// `softEnd`: the last line gets a soft break too, so it must leave room for it.
void TMimePart::EncodeQuotedPrintableItem(std::string_view item, bool softEnd) {
  const std::string enc = QPEncode(item);
  // The lower bound of 4 leaves room for one whole "=XX" escape and the soft break's "=". With the
  // default MaxLineLength of 78 the width is 76 and the limit 75, so 100 plain characters become
  // 75 and "=" on one line and 25 on the next.
  const std::size_t line =
      static_cast<std::size_t>(std::clamp<std::int32_t>(MaxLineLength, 4, kQuotedPrintableLine));
  const std::size_t limit = line - 1;  // the characters before a soft break
  std::size_t pos = 0;
  while (enc.size() - pos > (softEnd ? limit : line)) {
    const std::string_view window(enc.data() + pos, limit);
    const std::size_t eq = window.rfind('=');
    const std::size_t sp = window.rfind(' ');
    // Positions are counted from 1 so that 0 can mean "not found". With the last "=" at index 74
    // and the last space at index 70, e is 75 and p is 71, and the cut falls at 74, moving the
    // escape whole to the next line.
    const std::size_t e = eq == std::string_view::npos ? 0 : eq + 1;  // 1-based, 0 = none
    const std::size_t p = sp == std::string_view::npos ? 0 : sp + 1;
    std::size_t cut;
    if (e == 0 && p == 0) {
      cut = limit;
    } else if (p < e) {
      cut = e - 1;
    } else {
      cut = p - 1;
    }
    // The only "=" or space may be the window's first character, which gives a cut of 0 and would
    // repeat the loop forever. Taking the full limit is possible then: it is at least 3, so an
    // escape at the start still fits whole.
    if (cut == 0) cut = limit;
    // Inside the loop body this string hides the width of the same name. The loop condition still
    // reads the width.
    std::string line;
    line.reserve(cut + 1);
    line.append(enc, pos, cut);
    line += '=';
    PartBody.Add(std::move(line));
    pos += cut;
  }
  // The remainder is added even when it is empty, which is how a blank line of a text stays in the
  // body.
  PartBody.Add(enc.substr(pos));
}

// The bytes are copied into the list, so the caller's buffer need not outlive the call.
void TMimePart::AppendBase64Lines(std::string_view bytes, TStringList& out) {
  out.AddEncodedBlock(std::string(bytes), kBase64BodyLines);
}

void TMimePart::EncodeBody() {
  // There is no uuencode or xxencode path below, so both become Base64. The change goes through
  // SetEncoding, and WriteContentHeaders must therefore run after this method to name the encoding
  // that was really used.
  if (EncodingCode == ME_UU || EncodingCode == ME_XX) SetEncoding("base64");
  PartBody.Clear();
  DecodedLines.Seek(0);
  // Containers and embedded messages get their bytes as lines without transfer encoding.
  // WriteContentHeaders accordingly writes no Content-Transfer-Encoding for them.
  if (PrimaryCode == MP_MULTIPART || PrimaryCode == MP_MESSAGE) {
    PartBody.SetText(DecodedLines.Data());
    return;
  }

  // Declared outside the condition because s may point into it until the end of the method.
  std::string converted;
  std::string_view s = DecodedLines.Data();
  if (ConvertCharset && PrimaryCode == MP_TEXT && EncodingCode != ME_7BIT) {
    converted = WithoutByteOrderMark(TranscodeText(s, TargetCharset, CharsetCode), CharsetCode);
    s = converted;
  }

  // Base64 takes the bytes as one run and not line by line, so line ends within the data are
  // encoded with it.
  if (EncodingCode == ME_BASE64) {
    AppendBase64Lines(s, PartBody);
    return;
  }

  // Binary data stays one item, since CR and LF bytes in it are data. Text is split into lines,
  // and each is encoded separately so that its hard line break stays a real one.
  TStringList pieces;
  if (PrimaryCode == MP_BINARY) {
    pieces.Add(std::string(s));
  } else {
    pieces.SetText(s);
  }
  const bool softEnd = PrimaryCode == MP_BINARY;  // ends in a soft break (below)
  for (std::string& item : pieces) {
    if (EncodingCode == ME_QUOTED_PRINTABLE) {
      EncodeQuotedPrintableItem(item, softEnd);
    } else {
      PartBody.Add(std::move(item));
    }
  }
  // A line break follows the body's last line in the finished message, and a decoder would count
  // it as data. The closing soft break cancels it. softEnd kept the last line within 75
  // characters, so this "=" brings it to 76 at most.
  if (PrimaryCode == MP_BINARY && EncodingCode == ME_QUOTED_PRINTABLE && !PartBody.Empty()) {
    PartBody[PartBody.Count() - 1] += '=';
  }
}

void TMimePart::WriteContentHeaders() {
  // All earlier header lines are dropped, parsed ones included. A missing Secondary is filled in
  // and stays in the field after the call.
  Headers.Clear();
  if (Secondary.empty()) {
    switch (PrimaryCode) {
      case MP_TEXT:
        Secondary = "plain";
        break;
      case MP_MULTIPART:
        Secondary = "mixed";
        break;
      case MP_MESSAGE:
        Secondary = "rfc822";
        break;
      case MP_BINARY:
        Secondary = "octet-stream";
        break;
    }
  }

  // The text of Primary_ goes into the header while PrimaryCode decides the parameters. Call
  // SetPrimary after a reset, which leaves Primary_ empty although the code says MP_TEXT.
  std::string type = Primary_ + "/" + Secondary;
  if (PrimaryCode == MP_TEXT) {
    // The name is derived from CharsetCode, the set EncodeBody converts to, and not from the text
    // given to SetCharset.
    type += "; charset=" + CharsetToName(CharsetCode);
  } else if (PrimaryCode == MP_MULTIPART) {
    // AppendLines writes this same Boundary between the sub-parts, so it must not change between
    // this call and BuildLines.
    type += "; boundary=\"" + Boundary + "\"";
  }
  if (!FileName.empty()) type += "; " + EncodeHeaderParameter("name", FileName, TargetCharset);
  Headers.Add("Content-type: " + type);

  if (PrimaryCode == MP_TEXT || PrimaryCode == MP_BINARY) {
    std::string_view cte = "7bit";
    switch (EncodingCode) {
      case ME_8BIT:
        cte = "8bit";
        break;
      case ME_QUOTED_PRINTABLE:
        cte = "Quoted-printable";
        break;
      case ME_BASE64:
        cte = "Base64";
        break;
      default:
        break;
    }
    Headers.Add("Content-Transfer-Encoding: " + std::string(cte));
  }
  if (!ContentID.empty()) Headers.Add("Content-ID: " + ContentID);
  if (!Disposition.empty()) {
    std::string line = "Content-Disposition: " + LowerAscii(Disposition);
    // The file name goes into both Content-type and Content-Disposition, so a reader that looks at
    // only one of them still finds it.
    if (!FileName.empty())
      line += "; " + EncodeHeaderParameter("FileName", FileName, TargetCharset);
    Headers.Add(std::move(line));
  }
  if (!Description.empty()) {
    Headers.Add("Content-Description: " + InlineEncodeFreeText(Description, TargetCharset));
  }
}

void TMimePart::FoldHeaderLine(std::string_view line, std::int32_t maxLineLength,
                               std::vector<std::string>& out) {
  // A limit of at least 1 keeps the window from being empty. Every branch below cuts at least one
  // character, so the loop always ends.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int32_t>(maxLineLength, 1));
  constexpr std::size_t npos = std::string_view::npos;
  std::string_view rest = line;
  bool cutAny = false;
  const std::size_t colon = line.find(':');
  const std::size_t afterName = colon == npos ? npos : colon + 1;
  // With a limit of 78 a line of 77 characters stays whole and one of 78 is folded. Pieces cut
  // inside the window have at most 77 characters.
  while (!rest.empty() && rest.size() >= limit) {
    const std::string_view window = rest.substr(0, limit);
    // Occurrences at the first character do not count: a continuation starts with its space.
    const std::size_t semi = window.rfind("; ");
    const std::size_t space = window.rfind(' ');
    const std::size_t comma = window.rfind(", ");
    const bool hasSemi = semi != npos && semi >= 1;
    // Nor does the space after the field name: a line holding only "Name:" would make readers
    // see the value start with a space.
    const bool hasSpace = space != npos && space >= 1 && (cutAny || space != afterName);
    const bool hasComma = comma != npos && comma >= 1;
    std::size_t cut;
    // Nothing in the window allows a break, so the piece runs on to the next space, or to the end
    // of the line, and exceeds the limit. A word is never split, because unfolding would then put
    // a space into it.
    if (!hasSemi && !hasSpace && !hasComma) {
      const std::size_t next = rest.find(' ', cutAny || afterName == npos ? 1 : afterName + 1);
      // The separators rank "; " first, then ", ", then a plain space, even when a lower one lies
      // further right. In "Content-type: text/plain; name=..." with the last "; " at index 24, the
      // cut is 25 and the next line starts with " name=".
      cut = next == npos ? rest.size() : next;
    } else if (hasSemi) {
      cut = semi + 1;
    } else if (hasComma) {
      cut = comma + 1;
    } else {
      cut = space;
    }
    out.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    cutAny = true;
  }
  // An empty input still gives one empty piece. When the cuts have used up the whole line, no
  // empty piece is added after them.
  if (!rest.empty() || !cutAny) out.emplace_back(rest);
}

// A multipart with 2 header lines and two text parts of 2 header and 3 body lines each gives 18: 2
// + 1 for its own header and empty line, 1 for the closing boundary, and twice 6 + 1 for the parts
// with their opening boundaries.
std::size_t TMimePart::CountLines(std::vector<std::vector<std::string>>& folded) const {
  folded.emplace_back();
  // This reference is valid only until the recursion below adds to folded and may move its
  // elements, so the header size is read before that.
  auto& head = folded.back();
  for (const std::string& line : Headers) FoldHeaderLine(line, MaxLineLength, head);
  std::size_t total = head.size() + 1;
  if (PrimaryCode == MP_MULTIPART) {
    total += PrePart.Count() + PostPart.Count() + 1;
    for (const auto& sub : subParts_) total += sub->CountLines(folded) + 1;
  }
  if (PrimaryCode != MP_MESSAGE) {
    total += PartBody.Count();
  } else if (!subParts_.empty()) {
    total += subParts_.front()->CountLines(folded);
  }
  return total;
}

// Same walk as CountLines, so `next` meets each part's folded headers in order.
void TMimePart::AppendLines(TStringList& out, std::vector<std::vector<std::string>>& folded,
                            std::size_t& next, bool takeBodies) {
  // Drops what an earlier build or parse left behind. The output must therefore not be this part's
  // own Lines, which is why BuildLines collects into a local list.
  Lines.Clear();
  // The index moves on before any sub-part is visited, so each one finds its own entry. The folded
  // strings are moved out and can be used for one pass only.
  for (std::string& line : folded[next++]) out.Add(std::move(line));
  out.Add(std::string());
  if (PrimaryCode == MP_MULTIPART) {
    for (const std::string& line : PrePart) out.Add(line);
    for (auto& sub : subParts_) {
      out.Add("--" + Boundary);
      sub->AppendLines(out, folded, next, takeBodies);
    }
    out.Add("--" + Boundary + "--");
    for (const std::string& line : PostPart) out.Add(line);
  }
  if (PrimaryCode != MP_MESSAGE) {
    if (takeBodies) {
      out.Append(std::move(PartBody));
      PartBody = TStringList();  // its room for the moved lines given back too
    } else {
      // PartBody stays with the part: ComposeMessage may run again without re-encoding. The
      // copy keeps its blocks.
      TStringList body = PartBody;
      out.Append(std::move(body));
    }
  } else if (!subParts_.empty()) {
    subParts_.front()->AppendLines(out, folded, next, takeBodies);
  }
}

void TMimePart::BuildLines(bool takeBodies) {
  std::vector<std::vector<std::string>> folded;
  // The count only sets the reserved size, but this pass also fills the folded headers that
  // AppendLines takes by position. A change to the order of one walk has to be made in the other.
  const std::size_t total = CountLines(folded);
  TStringList out;
  out.Reserve(total);
  std::size_t next = 0;
  AppendLines(out, folded, next, takeBodies);
  Lines = std::move(out);
}

bool TMimePart::IsUuBeginLine(std::string_view line) {
  const std::string upper = UpperAscii(line);
  if (!StartsWith(upper, "BEGIN ")) return false;
  return !TextAfter(line, " ").empty();
}

void TMimePart::ReadContentHeaders() {
  // These defaults describe a part that has no Content-* fields. Boundary is not among them;
  // ParseFromLines has it cleared by ResetPart beforehand.
  SetPrimary("text");
  Secondary = "plain";
  SetCharset(DefaultCharset);
  SetEncoding("8BIT");
  Description.clear();
  FileName.clear();
  Disposition.clear();
  ContentID.clear();
  for (const std::string& line : Headers) {
    if (line.empty()) continue;
    const std::string upper = UpperAscii(line);
    const std::string value = HeaderValue(line);
    if (StartsWith(upper, "CONTENT-TYPE:")) {
      // The type is upper-cased, so "text/html" is stored as "TEXT" and "HTML", while the default
      // "plain" stays in lower case: compare without regard to case. Parameters are read from the
      // unchanged value, because case matters in a boundary and in a file name.
      const std::string type = TrimBlanks(TextBefore(UpperAscii(value), ";"));
      const std::size_t slash = type.find('/');
      if (slash == std::string::npos) {
        SetPrimary(TrimBlanks(type));
        Secondary.clear();
      } else {
        SetPrimary(TrimBlanks(type.substr(0, slash)));
        Secondary = TrimBlanks(type.substr(slash + 1));
      }
      if (PrimaryCode == MP_TEXT) {
        SetCharset(UpperAscii(HeaderParameter(value, "charset")));
        FileName = NameParameter(value, "name", TargetCharset);
      } else if (PrimaryCode == MP_MULTIPART) {
        Boundary = HeaderParameter(value, "Boundary");
      } else if (PrimaryCode == MP_BINARY) {
        FileName = NameParameter(value, "name", TargetCharset);
      }
    } else if (StartsWith(upper, "CONTENT-TRANSFER-ENCODING:")) {
      SetEncoding(value);
    } else if (StartsWith(upper, "CONTENT-DESCRIPTION:")) {
      Description = InlineDecodeText(value, TargetCharset);
    } else if (StartsWith(upper, "CONTENT-DISPOSITION:")) {
      Disposition = TrimBlanks(TextBefore(value, ";"));
      std::string name = NameParameter(value, "FileName", TargetCharset);
      // A name given in Content-Disposition replaces the one read so far; without one the earlier
      // name stays.
      if (!name.empty()) FileName = std::move(name);
    } else if (StartsWith(upper, "CONTENT-ID:")) {
      ContentID = value;
    }
  }
  // Decoding comes before the path is cut off, since a separator may appear only once the name is
  // decoded. "C:\docs\a.txt" is reduced to "a.txt", and a name that ends in a separator becomes
  // empty.
  FileName = InlineDecodeText(FileName, TargetCharset);
  if (const std::size_t sep = FileName.find_last_of("/\\"); sep != std::string::npos) {
    FileName.erase(0, sep + 1);
  }
}

// The flag is raised by the first matching line and stays up until the next reset. The uuencoded
// lines themselves are kept in the list undecoded.
void TMimePart::AddBodyLine(TStringList& list, std::string line) {
  if (!AttachInside_ && IsUuBeginLine(line)) AttachInside_ = true;
  list.Add(std::move(line));
}

// The loop has no step of its own: UnfoldHeaderLine has to move the index past the lines it joins.
// The empty header line ends the block, and the index then stands at the body.
void TMimePart::ParseFromLines() {
  ResetPart();
  const std::size_t count = Lines.Count();
  std::size_t index = 0;
  while (index < count) {
    std::string header = UnfoldHeaderLine(Lines, index);
    if (header.empty()) break;
    Headers.Add(std::move(header));
  }
  ReadContentHeaders();

  // MaxSubLevel -1 means "no limit", which hostile input could turn into a stack overflow.
  const bool descend = SubLevelAllowed() && SubLevel < kHardSubLevelLimit;

  if (PrimaryCode == MP_MULTIPART) {
    // The closing line begins with the opening one, so the prefix test in the part loop stops at
    // either kind, and the closing test then tells which it was.
    const std::string open = "--" + Boundary;
    const std::string close = open + "--";
    while (index < count && TrimBlanksRight(Lines[index]) != open) {
      if (StartsWith(Lines[index], close)) break;
      AddBodyLine(PrePart, Lines[index++]);
    }
    bool closed = index < count && StartsWith(Lines[index], close);
    if (index < count) ++index;  // the first boundary line (or a closing one: no parts)
    while (!closed && index < count) {
      // The part covers the lines from index up to, but not including, end, so boundary lines
      // never reach a sub-part. Without a further boundary, end is the line count and the last
      // part takes everything that remains.
      std::size_t end = index;
      while (end < count && !StartsWith(Lines[end], open)) ++end;
      if (descend) {
        TMimePart& sub = NewSubPart();
        auto& subLines = sub.Lines.Items();
        // The sub-part gets its own copy of the range, and this part's Lines stay complete. Its
        // ParseFromLines starts with a reset, which leaves those Lines and the level and default
        // charset set by NewSubPart untouched.
        subLines.assign(Lines.Items().begin() + static_cast<std::ptrdiff_t>(index),
                        Lines.Items().begin() + static_cast<std::ptrdiff_t>(end));
        sub.ParseFromLines();
      } else {
        // At the depth limit the parts' lines are gathered one after another in PartBody, without
        // the boundary lines between them.
        for (std::size_t i = index; i < end; ++i) AddBodyLine(PartBody, Lines[i]);
      }
      index = end;
      if (index < count) {
        closed = StartsWith(Lines[index], close);
        ++index;
      }
    }
    while (index < count) AddBodyLine(PostPart, Lines[index++]);
    return;
  }

  // Empty lines before the embedded message are skipped, because the first one would be taken as
  // the end of its header. At the depth limit the message is kept as plain body lines instead.
  if (PrimaryCode == MP_MESSAGE && descend) {
    while (index < count && Lines[index].empty()) ++index;
    TMimePart& sub = NewSubPart();
    sub.Lines.Items().assign(Lines.Items().begin() + static_cast<std::ptrdiff_t>(index),
                             Lines.Items().end());
    sub.ParseFromLines();
    return;
  }

  while (index < count) AddBodyLine(PartBody, Lines[index++]);
}

std::string NewBoundary() {
  // The first part is the millisecond tick, or one more than the last boundary's when the clock
  // has not moved on since: consecutive boundaries differ without waiting for the next tick.
  static std::atomic<std::uint32_t> last{TickNow() - 1};
  const std::uint32_t now = TickNow();
  std::uint32_t previous = last.load();
  std::uint32_t t = 0;
  do {
    // The signed difference keeps this right when the 32-bit tick wraps: with previous 0xFFFFFFFF
    // and now 5 it is 6, so now is taken. With both at 1000 the result is 1001. If another thread
    // changed last in the meantime, the exchange reloads previous and t is worked out again.
    t = static_cast<std::int32_t>(now - previous) > 0 ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, t));
  // The generator is seeded anew on each call, so two calls may draw the same number. Within the
  // process it is the first part that keeps boundaries apart.
  std::mt19937 random(static_cast<std::mt19937::result_type>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  const std::uint32_t r = std::uniform_int_distribution<std::uint32_t>(0, 2147483646)(random);
  // The text has 34 characters, so with its terminating zero it needs 35 of the 40 bytes.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08X_%08X_Corvane_boundary", static_cast<unsigned>(t),
                static_cast<unsigned>(r));
  return buffer;
}

}  // namespace qvx
