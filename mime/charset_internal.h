#pragma once

// What the files behind mime/charset.h share among themselves; nothing outside them uses it.

#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mime/charset.h"

namespace qvx::charset_internal {

// Own-path lookup for a one-byte set: the code point of every byte, and for every code point
// the byte the linear table search would pick first (0 = none; byte 0 never maps back from a
// code point at or above 0x80).
struct TFastTable {
  std::array<char16_t, 256> Forward;
  std::unique_ptr<std::uint8_t[]> Reverse;  // 65536 entries
};

// Built on first use; sets without an own table share the ISO 8859-1 one.
const TFastTable& FastTable(TMimeChar charset);

// Bytes of one own-path code unit: 2 for the UCS-2 forms and UTF-7, 4 for the UCS-4 forms and
// UTF-8 (decoded into UCS-4 units first), 1 for the table sets.
int UnitWidth(TMimeChar charset);

using TConvertEntry = std::size_t (*)(iconv_t, char**, std::size_t*, char**, std::size_t*);

// The converter's bound conversion entry point; nullptr while it is not loaded.
TConvertEntry IconvConvertEntry();

// Both legs through the converter, the pivot passed on in cache-sized pieces instead of being
// built in full: source -> UCS-2BE (`toPivot`) -> target (`fromPivot`). The result equals
// converting the whole pivot at once, since UCS-2BE pieces always end on a whole unit.
// `closeUtf7` ends an open Base64 run of a UTF-7 target.
std::string ConvertThroughPivot(TConvertEntry convert, TIconvHandle toPivot, TIconvHandle fromPivot,
                                std::string_view text, bool closeUtf7);

}  // namespace qvx::charset_internal
