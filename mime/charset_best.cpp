// Choosing the set a text goes out in: the candidate that keeps most of it on a round trip.

#include "mime/charset.h"

namespace qvx {

namespace {

// Characters of a text in `charset`, counted as pivot code units.
std::size_t CharacterCount(std::string_view text, TMimeChar charset) {
  if (charset == UTF_8) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
  }
  if (charset < OwnTableCount) return text.size();
  return TranscodeText(text, charset, UCS_2, false).size() / 2;
}

// BestCharset, telling also whether the chosen set kept every character of what was looked at.
TMimeChar ChooseCharset(std::string_view text, TMimeChar from, const TMimeCharSet& candidates,
                        std::size_t limit, bool& keptAll) {
  std::string_view s = text.substr(0, limit);
  // A UTF-8 character cut in two at the limit could never come back whole.
  if (from == UTF_8 && s.size() < text.size()) {
    std::size_t end = s.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  keptAll = false;
  TMimeChar best = ISO_8859_1;
  std::size_t bestLength = 0;
  for (int i = 0; i < MimeCharCount; ++i) {
    const auto c = static_cast<TMimeChar>(i);
    if (!candidates.Contains(c)) continue;
    const std::string t = TranscodeText(s, from, c, false);
    const std::string u = TranscodeText(t, c, from, false);
    if (u == s) {
      keptAll = true;
      return c;
    }
    // What survived, in characters: in UTF-8 a letter weighs two bytes and a quote three,
    // which would let a set that keeps only punctuation win.
    const std::size_t length = CharacterCount(u, from);
    if (length > bestLength) {
      best = c;
      bestLength = length;
    }
  }
  return best;
}

}  // namespace

TMimeChar BestCharset(std::string_view text, TMimeChar from, const TMimeCharSet& candidates) {
  bool keptAll = false;
  return ChooseCharset(text, from, candidates, 1024, keptAll);
}

TMimeChar MailCharset(std::string_view text, TMimeChar from) {
  bool keptAll = false;
  TMimeChar best = ChooseCharset(text, from, PreferredCharsets, 1024, keptAll);
  if (from != UTF_8) return best;
  if (!keptAll) return UTF_8;
  if (text.size() <= 1024) return best;
  // The choice looked at the first KiB only; the rest must survive as well, else the whole
  // text decides.
  if (TranscodeText(TranscodeText(text, from, best, false), best, from, false) == text) return best;
  best = ChooseCharset(text, from, PreferredCharsets, std::string_view::npos, keptAll);
  return keptAll ? best : UTF_8;
}

}  // namespace qvx
