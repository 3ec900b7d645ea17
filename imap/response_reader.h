#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// IMAP responses cut out of a byte stream (RFC 3501 section 7), from bytes alone (no
// connection): where one response ends, with the literals it carries, within fixed bounds.

// One response as it came: its text in pieces, split where a literal ("{n}" at the end of a
// line) was announced. Lines[i] keeps its "{n}" marker and Literals[i] holds the n bytes that
// followed it; the last piece announces none, so Lines has one more entry than Literals. Line
// ends are removed (CR LF, or a lone LF).
struct TImapRawResponse {
  std::vector<std::string> Lines;
  std::vector<std::string> Literals;
  std::size_t WireBytes = 0;  // every byte it took on the wire, line ends included
};

// Bounds of what one server may make the reader hold. Defaults fit any honest server: a header
// is read as one literal, and a mailbox rarely lists more than a few thousand folders.
struct TImapLimits {
  std::size_t MaxLine = 64 * 1024;            // bytes of one line, without its end
  std::size_t MaxLiteral = 4 * 1024 * 1024;   // bytes one literal may announce
  std::size_t MaxResponse = 8 * 1024 * 1024;  // all the bytes of one response
  std::size_t MaxResponses = 10000;           // responses to one command (see ResetCount)
};

enum TImapReadState {
  IRS_NeedMore,  // no whole response is buffered yet
  IRS_Response,  // one was taken out
  IRS_Broken     // a bound was broken (Limit() says which); the stream cannot be read on
};

// Push reader: Feed bytes as they arrive, take whole responses with Next.
//
// A line that ends in "{n}" or "{n+}" announces n bytes of literal, except in a status response
// (tagged, or untagged OK, NO, BAD, PREAUTH, BYE) and a continuation request ("+"), whose text
// holds no literals: a "{5}" there is text. A literal may be followed by more text, and more
// literals, before the response ends with a line that announces none.
//
// The bounds are checked as the bytes come, before they are all there: a line longer than
// MaxLine (also while its end has not arrived), a literal announced larger than MaxLiteral (at
// once, before its bytes), a response larger than MaxResponse, or more than MaxResponses
// responses since ResetCount make Next answer IRS_Broken from then on.
class TImapResponseReader {
 public:
  TImapResponseReader() = default;
  explicit TImapResponseReader(TImapLimits limits) : limits_(limits) {}

  void Feed(std::string_view bytes);
  TImapReadState Next(TImapRawResponse& response);

  bool Broken() const { return !limit_.empty(); }
  // Empty, or the bound that was broken ("a response line longer than 65536 bytes").
  const std::string& Limit() const { return limit_; }
  // Bytes fed that no response taken out holds (the start of the next one, or surplus).
  std::size_t Buffered() const;
  // The first `max` of those bytes, for a report of how a read ended.
  std::string Pending(std::size_t max) const;
  // A new command begins: its responses are counted from 0.
  void ResetCount() { count_ = 0; }
  std::size_t Count() const { return count_; }
  // Forgets everything buffered and the broken state (a new connection).
  void Reset();
  const TImapLimits& Limits() const { return limits_; }

 private:
  void Break(std::string why);
  // Drops consumed bytes once they are most of the buffer, so feeding stays linear.
  void Compact();
  // Whether the first line of the current response lets later lines announce literals.
  static bool MayHoldLiterals(std::string_view firstLine);

  TImapLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;    // start of what no response taken out holds
  std::size_t scan_ = 0;   // where the search for the current line's end goes on
  std::size_t count_ = 0;  // responses taken out since ResetCount
  std::string limit_;
  // The response being gathered.
  TImapRawResponse current_;
  std::size_t literalLeft_ = 0;  // bytes still missing of the literal being read
  bool inLiteral_ = false;
  bool literalsAllowed_ = true;
};

}  // namespace qvx
