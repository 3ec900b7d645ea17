/*
 * Strips a leading byte-order mark: the switch picks the marks to look for, and a little-endian
 * mark on a set named without a byte order also gets the units after it reversed.
 */
#include "mime/byte_order.h"

#include <algorithm>
#include <string_view>

namespace qvx {

std::string WithoutByteOrderMark(std::string text, TMimeChar charset) {
  std::string_view big, little;
  std::size_t unit = 0;
  switch (charset) {
    case UTF_8:
      big = "\xEF\xBB\xBF";
      break;
    case UCS_2:
    case UTF_16:
      big = "\xFE\xFF";
      little = "\xFF\xFE";
      unit = 2;
      break;
    case UCS_2LE:
    case UTF_16LE:
      little = "\xFF\xFE";
      break;
    case UCS_4:
    case UTF_32:
      // The explicit length keeps the NUL bytes, at which a plain literal would end.
      big = std::string_view("\0\0\xFE\xFF", 4);
      little = std::string_view("\xFF\xFE\0\0", 4);
      unit = 4;
      break;
    case UCS_4LE:
    case UTF_32LE:
      little = std::string_view("\xFF\xFE\0\0", 4);
      break;
    default:
      return text;
  }
  const std::string_view view(text);
  if (!big.empty() && view.substr(0, big.size()) == big) {
    text.erase(0, big.size());
  } else if (!little.empty() && view.substr(0, little.size()) == little) {
    text.erase(0, little.size());
    // In UTF_16, FF FE 41 00 becomes 00 41; a trailing partial unit stays as it is.
    for (std::size_t i = 0; unit != 0 && i + unit <= text.size(); i += unit)
      std::reverse(text.begin() + static_cast<std::ptrdiff_t>(i),
                   text.begin() + static_cast<std::ptrdiff_t>(i + unit));
  }
  return text;
}

}  // namespace qvx
