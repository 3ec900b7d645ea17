// Conversion between two sets through the UCS-2BE pivot, each leg on the external converter or
// the own path.

#include <array>
#include <cstdint>

#include "mime/charset.h"
#include "mime/charset_internal.h"

namespace qvx {

using charset_internal::ConvertThroughPivot;
using charset_internal::FastTable;
using charset_internal::IconvConvertEntry;
using charset_internal::TConvertEntry;
using charset_internal::UnitWidth;

namespace {

// Both legs on the own tables between one-byte sets: the pivot of each byte is known in
// advance, so the two legs fold into one byte map with the same result as going through
// DecodeToUcs2 and EncodeFromUcs2 (-1 = dropped).
std::string OwnByteToByte(std::string_view text, TMimeChar from, TMimeChar to, bool substitute) {
  const std::array<char16_t, 256>& forward = FastTable(from).Forward;
  const std::uint8_t* reverse = FastTable(to).Reverse.get();
  std::array<int, 256> map;
  bool drops = false;
  for (int b = 0; b < 256; ++b) {
    const char16_t c = forward[b];
    if (c < 0x80)
      map[b] = c;
    else if (reverse[c] != 0)
      map[b] = reverse[c];
    else if (substitute)
      map[b] = '_';
    else
      map[b] = -1, drops = true;
  }
  std::string out(text.size(), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  if (!drops) {
    for (std::size_t i = 0; i < text.size(); ++i) o[i] = static_cast<char>(map[p[i]]);
    return out;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = map[p[i]];
    if (v >= 0) o[w++] = static_cast<char>(v);
  }
  out.resize(w);
  return out;
}

}  // namespace

std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to, bool substitute) {
  if (from == to) return std::string(text);

  // Each leg takes the converter when it accepts the set's name, else the own path.
  TIconvHandle toPivot = IconvInvalidHandle;
  TIconvHandle fromPivot = IconvInvalidHandle;
  if (!IconvDisabled) {
    toPivot = IconvOpenIgnore("UCS-2BE", CharsetToName(from));
    fromPivot = substitute ? IconvOpenTranslit(CharsetToName(to), "UCS-2BE")
                           : IconvOpenIgnore(CharsetToName(to), "UCS-2BE");
  }
  // A trailing "-" closes a Base64 run the converter would otherwise leave open.
  const bool closeUtf7 = to == UTF_7;

  std::string result;
  const TConvertEntry convert = IconvConvertEntry();
  if (toPivot != IconvInvalidHandle && fromPivot != IconvInvalidHandle && convert != nullptr) {
    result = ConvertThroughPivot(convert, toPivot, fromPivot, text, closeUtf7);
  } else if (toPivot == IconvInvalidHandle && fromPivot == IconvInvalidHandle &&
             UnitWidth(from) == 1 && UnitWidth(to) == 1) {
    result = OwnByteToByte(text, from, to, substitute);
  } else {
    std::string pivot =
        toPivot != IconvInvalidHandle ? IconvConvert(toPivot, text) : DecodeToUcs2(text, from);
    if (fromPivot != IconvInvalidHandle) {
      if (closeUtf7) pivot.append({'\0', '-'});
      result = IconvConvert(fromPivot, pivot);
      if (closeUtf7 && !result.empty()) result.pop_back();
    } else {
      result = EncodeFromUcs2(pivot, to, substitute);
    }
  }
  IconvClose(toPivot);
  IconvClose(fromPivot);
  return result;
}

}  // namespace qvx
