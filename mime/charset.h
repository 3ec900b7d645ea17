#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qvx {

// The character sets the mail writer knows. The order is part of the contract: candidate sets
// are tried in it, and ordinals 0..24 are the sets with an own 128-entry code table.
enum TMimeChar : std::uint8_t {
  ISO_8859_1,
  ISO_8859_2,
  ISO_8859_3,
  ISO_8859_4,
  ISO_8859_5,
  ISO_8859_6,
  ISO_8859_7,
  ISO_8859_8,
  ISO_8859_9,
  ISO_8859_10,
  ISO_8859_13,
  ISO_8859_14,
  ISO_8859_15,
  CP1250,
  CP1251,
  CP1252,
  CP1253,
  CP1254,
  CP1255,
  CP1256,
  CP1257,
  CP1258,
  KOI8_R,
  CP895,
  CP852,
  UCS_2,
  UCS_4,
  UTF_8,
  UTF_7,
  UTF_7mod,
  UCS_2LE,
  UCS_4LE,
  UTF_16,
  UTF_16LE,
  UTF_32,
  UTF_32LE,
  C99,
  JAVA,
  ISO_8859_16,
  KOI8_U,
  KOI8_RU,
  CP862,
  CP866,
  MAC,
  MACCE,
  MACICE,
  MACCRO,
  MACRO,
  MACCYR,
  MACUK,
  MACGR,
  MACTU,
  MACHEB,
  MACAR,
  MACTH,
  ROMAN8,
  NEXTSTEP,
  ARMASCII,
  GEORGIAN_AC,
  GEORGIAN_PS,
  KOI8_T,
  MULELAO,
  CP1133,
  TIS620,
  CP874,
  VISCII,
  TCVN,
  ISO_IR_14,
  JIS_X0201,
  JIS_X0208,
  JIS_X0212,
  GB1988_80,
  GB2312_80,
  ISO_IR_165,
  ISO_IR_149,
  EUC_JP,
  SHIFT_JIS,
  CP932,
  ISO_2022_JP,
  ISO_2022_JP1,
  ISO_2022_JP2,
  GB2312,
  CP936,
  GB18030,
  ISO_2022_CN,
  ISO_2022_CNE,
  HZ,
  EUC_TW,
  BIG5,
  CP950,
  BIG5_HKSCS,
  EUC_KR,
  CP949,
  CP1361,
  ISO_2022_KR,
  CP737,
  CP775,
  CP853,
  CP855,
  CP857,
  CP858,
  CP860,
  CP861,
  CP863,
  CP864,
  CP865,
  CP869,
  CP1125,
};

inline constexpr int MimeCharCount = CP1125 + 1;  // 108
// Sets with ordinals below this have an own code table; all others use the ISO 8859-1 table.
inline constexpr int OwnTableCount = CP852 + 1;  // 25

// A set of TMimeChar values (a bit set over the 108 ordinals).
class TMimeCharSet {
 public:
  constexpr TMimeCharSet() = default;
  constexpr TMimeCharSet(std::initializer_list<TMimeChar> items) {
    for (TMimeChar c : items) Include(c);
  }
  constexpr void Include(TMimeChar c) { bits_[c / 64] |= std::uint64_t{1} << (c % 64); }
  constexpr void Exclude(TMimeChar c) { bits_[c / 64] &= ~(std::uint64_t{1} << (c % 64)); }
  constexpr bool Contains(TMimeChar c) const { return (bits_[c / 64] >> (c % 64)) & 1u; }
  constexpr bool Empty() const { return bits_[0] == 0 && bits_[1] == 0; }
  constexpr bool operator==(const TMimeCharSet&) const = default;

 private:
  std::array<std::uint64_t, 2> bits_{};
};

// The sixteen candidates tried when the set of a text body or header word is chosen.
inline constexpr TMimeCharSet PreferredCharsets{ISO_8859_1,  ISO_8859_2,  ISO_8859_3, ISO_8859_4,
                                                ISO_8859_5,  ISO_8859_6,  ISO_8859_7, ISO_8859_8,
                                                ISO_8859_9,  ISO_8859_10, KOI8_R,     KOI8_U,
                                                ISO_2022_JP, GB2312,      EUC_TW,     EUC_KR};

// Names -------------------------------------------------------------------------------------

// True when `name` is one of the space-separated names of `list` (exact bytes; callers
// upper-case the name first).
bool NameListContains(std::string_view list, std::string_view name);

// Upper-cases the name (ASCII letters only); any name containing "KAMENICKY" or "895" is CP895,
// any containing "MUTF-7" is UTF_7mod; otherwise the first name-table row that lists it; a name
// that matches nothing (the empty name too) gives ISO_8859_1.
TMimeChar CharsetFromName(std::string_view name);

// Canonical name: first name of the set's first table row; CP895 -> "CP-895",
// UTF_7mod -> "mUTF-7"; a set without a row -> "ISO-8859-1".
std::string CharsetToName(TMimeChar charset);

// Numeric code page to set; numbers not in the table (1252 included) give CP1252.
TMimeChar CharsetFromCodePage(int codePage);

// The set of the user's locale: its codeset (nl_langinfo(CODESET) of the environment's locale,
// e.g. "UTF-8", "ISO-8859-2") read through CharsetFromName. An ASCII codeset (the C and POSIX
// locales, "ANSI_X3.4-1968") gives UTF_8: the terminal and the window toolkit hand over UTF-8
// there. Read once for each value of LC_ALL, LC_CTYPE, LANG and LOCPATH.
TMimeChar SystemCharset();

// True for the names of US-ASCII ("ANSI_X3.4-1968", "US-ASCII", ...), in any case.
bool IsAsciiCodeset(std::string_view codeset);

// BOM bytes: UCS_2 FE FF, UCS_4 00 00 FE FF, UTF_8 EF BB BF, UCS_2LE FF FE,
// UCS_4LE FF FE 00 00; every other set an empty string.
std::string ByteOrderMark(TMimeChar charset);

// The own table of a set: the code points of bytes 0x80..0xFF, U+FFFD where undefined. Sets
// with ordinal 25 or above get the ISO 8859-1 table.
const std::array<char16_t, 128>& LoadCodeTable(TMimeChar charset);

// Conversion ----------------------------------------------------------------------------------

// Converts `text` from `from` into `to` through a UCS-2BE pivot. Each leg (source -> pivot,
// pivot -> target) uses iconv when it is usable and knows the set's canonical name, else the
// own tables; the legs choose independently. Equal sets return the text unchanged. With
// `substitute` a character the target cannot hold becomes "_" (own path) or is transliterated
// (iconv); without it the character is dropped. Malformed input is never rejected.
std::string TranscodeText(std::string_view text, TMimeChar from, TMimeChar to,
                          bool substitute = true);

// Own path, source -> UCS-2BE. A BOM unit FEFF is dropped; FFFE is dropped and flips the byte
// order of all later units; a short last unit reads as 0; code points above U+FFFF keep their
// low 16 bits.
std::string DecodeToUcs2(std::string_view text, TMimeChar from);

// Own path, UCS-2BE -> target (a trailing odd byte is ignored). A code point missing from a
// one-byte set's table becomes "_" with `substitute`, nothing without.
std::string EncodeFromUcs2(std::string_view pivot, TMimeChar to, bool substitute);

// UTF-8 bytes -> 4-byte big-endian units. No validation: each lead byte contributes its payload
// bits, then 6 bits from every following byte in 0x80..0xBF.
std::string Utf8ToUcs4(std::string_view text);
// 4-byte big-endian units -> UTF-8 (values up to U+FFFF; a trailing partial unit is ignored).
std::string Ucs4ToUtf8(std::string_view units);
// UTF-7 (RFC 2152) -> UCS-2BE; `modified` selects the IMAP mailbox form ("&" and ",").
std::string Utf7ToUcs2(std::string_view text, bool modified);
// UCS-2BE -> UTF-7 (RFC 2152); `modified` selects the IMAP mailbox form ("&" and ",").
std::string Ucs2ToUtf7(std::string_view pivot, bool modified);

// The candidate (tried in enumeration order) that keeps most of the first 1024 bytes of `text`
// (from UTF-8: up to the last whole character within them) on a round trip without
// substitution, counted in characters (pivot code units); the first exact round trip wins at
// once; ties keep the earlier set; no candidate keeping anything gives ISO_8859_1.
TMimeChar BestCharset(std::string_view text, TMimeChar from, const TMimeCharSet& candidates);

// The set a text goes out in (a text body, encoded words): BestCharset over PreferredCharsets.
// For a UTF-8 text the set must keep every character of the whole text: when the choice made
// on the first KiB does not, the first preferred set that keeps the whole text, else UTF_8
// itself, so nothing typed is lost.
TMimeChar MailCharset(std::string_view text, TMimeChar from);

// External converter (glibc iconv) ------------------------------------------------------------

// When true, both legs of TranscodeText always use the own path.
extern std::atomic<bool> IconvDisabled;

using TIconvHandle = std::intptr_t;
inline constexpr TIconvHandle IconvInvalidHandle = -1;

// Makes the converter usable (binds its entry points); true when it is. Locked.
bool IconvLoad();
bool IconvLoaded();
// Forgets the entry points and clears the loaded flag. Locked.
void IconvUnload();
// A handle converting from `fromName` into `toName`, or IconvInvalidHandle when the converter
// is unusable or rejects a name.
TIconvHandle IconvOpen(std::string_view toName, std::string_view fromName);
// IconvOpen with "//IGNORE" appended to the target name.
TIconvHandle IconvOpenIgnore(std::string_view toName, std::string_view fromName);
// IconvOpen with "//IGNORE//TRANSLIT" appended to the target name.
TIconvHandle IconvOpenTranslit(std::string_view toName, std::string_view fromName);
// Converts the whole input and ends the conversion (the converter's final flush, so a stateful
// set keeps its last character and returns to its initial state); empty when the converter is
// unusable.
std::string IconvConvert(TIconvHandle handle, std::string_view text);
// Closes a valid handle; the handle is IconvInvalidHandle afterwards in every case.
void IconvClose(TIconvHandle& handle);

}  // namespace qvx
