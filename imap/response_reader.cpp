/*
 * Cuts a fed byte stream into whole IMAP responses. Feed only appends; the work is done in Next,
 * which switches between taking a line and copying literal bytes, and gathers the pieces in
 * current_ until a line announces no literal. pos_ and scan_ are offsets into buffer_ that outlive
 * a call, so running out of bytes loses no progress. A broken bound is kept as text in limit_,
 * which makes Feed drop input and Next answer IRS_Broken until Reset.
 */
#include "imap/response_reader.h"

#include <algorithm>
#include <cstdint>

#include "codec/strutil.h"

namespace qvx {

namespace {

// Longest digit run a literal marker may have; more cannot be a size this reader takes.
constexpr std::size_t kMaxMarkerDigits = 10;

// Consumed bytes are dropped once there are at least this many of them.
constexpr std::size_t kCompactAt = 64 * 1024;

enum TMarker { MK_None, MK_Size, MK_TooLarge };

// "{n}" or "{n+}" closing `line`: its size in `size`.
TMarker LiteralMarker(std::string_view line, std::uint64_t& size) {
  if (line.empty() || line.back() != '}') return MK_None;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return MK_None;
  // For "x {12+}" open is 2, so this takes 7 - 2 - 2 = 3 characters, "12+".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return MK_None;
  for (const char c : digits)
    if (c < '0' || c > '9') return MK_None;
  // Ten digits, at most 9999999999, cannot overflow `size`. Leading zeros count as digits too, and
  // `size` stays untouched on this path.
  if (digits.size() > kMaxMarkerDigits) return MK_TooLarge;
  size = 0;
  for (const char c : digits) size = size * 10 + static_cast<std::uint64_t>(c - '0');
  return MK_Size;
}

std::string_view NextWord(std::string_view& text) {
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  return word;
}

}  // namespace

bool TImapResponseReader::MayHoldLiterals(std::string_view firstLine) {
  std::string_view rest = firstLine;
  const std::string_view tag = NextWord(rest);
  if (tag != "*") return false;  // a tagged status, or "+"
  const std::string word = UpperAscii(NextWord(rest));
  return word != "OK" && word != "NO" && word != "BAD" && word != "PREAUTH" && word != "BYE";
}

void TImapResponseReader::Feed(std::string_view bytes) {
  if (Broken()) return;
  buffer_.append(bytes);
}

void TImapResponseReader::Break(std::string why) {
  limit_ = std::move(why);
}

void TImapResponseReader::Compact() {
  // Erasing only when about half the buffer is consumed keeps the bytes moved down in proportion
  // to the bytes dropped.
  if (pos_ < kCompactAt || pos_ < buffer_.size() / 2) return;
  buffer_.erase(0, pos_);
  // scan_ is not below pos_ here, so this cannot wrap, and it still marks the same byte.
  scan_ -= pos_;
  pos_ = 0;
}

std::size_t TImapResponseReader::Buffered() const {
  // Pieces already moved into current_ are behind pos_, so their bytes are added back.
  return buffer_.size() - pos_ + current_.WireBytes;
}

std::string TImapResponseReader::Pending(std::size_t max) const {
  std::string text;
  for (std::size_t i = 0; i < current_.Lines.size() && text.size() < max; ++i) {
    text += current_.Lines[i] + "\r\n";
    if (i < current_.Literals.size()) text += current_.Literals[i];
  }
  text.append(buffer_, pos_, std::string::npos);
  if (text.size() > max) text.resize(max);
  return text;
}

void TImapResponseReader::Reset() {
  buffer_.clear();
  pos_ = scan_ = count_ = 0;
  limit_.clear();
  current_ = TImapRawResponse{};
  literalLeft_ = 0;
  inLiteral_ = false;
  literalsAllowed_ = true;
}

TImapReadState TImapResponseReader::Next(TImapRawResponse& response) {
  for (;;) {
    if (Broken()) return IRS_Broken;
    if (inLiteral_) {
      // May be 0, when nothing has arrived or for "{0}"; the latter leaves literal mode at once.
      const std::size_t take = std::min(buffer_.size() - pos_, literalLeft_);
      current_.Literals.back().append(buffer_, pos_, take);
      pos_ += take;
      literalLeft_ -= take;
      current_.WireBytes += take;
      scan_ = pos_;
      if (literalLeft_ > 0) {
        Compact();
        return IRS_NeedMore;
      }
      inLiteral_ = false;
      continue;
    }
    const std::size_t lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
      std::size_t partial = buffer_.size() - pos_;
      if (partial > 0 && buffer_.back() == '\r') --partial;  // its LF may be on its way
      if (partial > limits_.MaxLine) {
        Break("a response line longer than " + std::to_string(limits_.MaxLine) + " bytes");
        continue;
      }
      // An LF is one byte and cannot straddle two feeds, so what was searched need not be searched
      // again.
      scan_ = buffer_.size();
      Compact();
      return IRS_NeedMore;
    }
    std::size_t length = lf - pos_;
    if (length > 0 && buffer_[lf - 1] == '\r') --length;
    if (length > limits_.MaxLine) {
      Break("a response line longer than " + std::to_string(limits_.MaxLine) + " bytes");
      continue;
    }
    std::string line = buffer_.substr(pos_, length);
    // Must come before pos_ moves: "* OK" CR LF at pos_ 0 has lf 5, so length is 4 but 6 bytes are
    // counted.
    current_.WireBytes += lf + 1 - pos_;
    pos_ = scan_ = lf + 1;
    const std::string responseLimit =
        "a response of more than " + std::to_string(limits_.MaxResponse) + " bytes";
    if (current_.WireBytes > limits_.MaxResponse) {
      Break(responseLimit);
      continue;
    }
    // Decided once per response, because the text after a literal, such as ")", has no tag to
    // judge by.
    if (current_.Lines.empty()) literalsAllowed_ = MayHoldLiterals(line);
    std::uint64_t size = 0;
    const TMarker marker = literalsAllowed_ ? LiteralMarker(line, size) : MK_None;
    if (marker != MK_None) {
      // The marker is tested first, since `size` is still 0 when it is MK_TooLarge.
      if (marker == MK_TooLarge || size > limits_.MaxLiteral) {
        Break("a literal of more than " + std::to_string(limits_.MaxLiteral) + " bytes");
        continue;
      }
      if (current_.WireBytes + size > limits_.MaxResponse) {
        Break(responseLimit);
        continue;
      }
      current_.Lines.push_back(std::move(line));
      current_.Literals.emplace_back();
      // Room for what has already come, not for what was merely announced.
      current_.Literals.back().reserve(
          std::min<std::size_t>(static_cast<std::size_t>(size), buffer_.size() - pos_));
      literalLeft_ = static_cast<std::size_t>(size);
      inLiteral_ = true;
      continue;
    }
    current_.Lines.push_back(std::move(line));
    if (++count_ > limits_.MaxResponses) {
      Break("more than " + std::to_string(limits_.MaxResponses) + " responses to one command");
      continue;
    }
    response = std::move(current_);
    // Moving leaves the plain WireBytes count behind, so without a fresh value the next response
    // would start from the old total.
    current_ = TImapRawResponse{};
    Compact();
    return IRS_Response;
  }
}

}  // namespace qvx
