// Set names, code pages and the own code tables: name lookup both ways and the per-set byte maps
// the own path converts with.

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "codec/strutil.h"
#include "mime/charset.h"
#include "mime/charset_internal.h"

namespace qvx {

namespace {

using TCodeTable = std::array<char16_t, 128>;

// Bytes 0x80..0xFF of the 25 sets with ordinals 0..24.
constexpr std::array<TCodeTable, OwnTableCount> kCodeTables = {{
#include "mime/tables/code_tables.inc"
}};

// Read twice: as the name row that maps ASCII to ISO_8859_1, and by IsAsciiCodeset. Names are
// upper case with exactly one space between them, because NameListContains compares case and looks
// for those spaces. The space that ends the first literal keeps its last name from running into
// "US".
constexpr const char* kAsciiNames =
    "US-ASCII ANSI_X3.4-1968 ANSI_X3.4-1986 ASCII CP367 IBM367 ISO-IR-6 ISO646-US ISO_646.IRV:1991 "
    "US CSASCII";

// A set may own several rows: UCS_2 has two and ISO_8859_1 has four. Names must be upper case,
// since CharsetFromName raises its input before comparing.
struct TNameRow {
  TMimeChar Charset;
  const char* Names;
};

// Searched in this order; the first name of a set's first row is its canonical name.
constexpr TNameRow kNameTable[] = {
    {ISO_8859_1,
     "ISO-8859-1 CP819 IBM819 ISO-IR-100 ISO8859-1 ISO_8859-1 ISO_8859-1:1987 L1 LATIN1 "
     "CSISOLATIN1"},
    {UTF_8, "UTF-8"},
    {UCS_2, "ISO-10646-UCS-2 UCS-2 CSUNICODE"},
    {UCS_2, "UCS-2BE UNICODE-1-1 UNICODEBIG CSUNICODE11"},
    {UCS_2LE, "UCS-2LE UNICODELITTLE"},
    {UCS_4, "ISO-10646-UCS-4 UCS-4 CSUCS4"},
    {UCS_4, "UCS-4BE"},
    {UCS_4LE, "UCS-4LE"},
    {UTF_16, "UTF-16"},
    {UTF_16, "UTF-16BE"},
    {UTF_16LE, "UTF-16LE"},
    {UTF_32, "UTF-32"},
    {UTF_32, "UTF-32BE"},
    {UTF_32LE, "UTF-32LE"},
    {UTF_7, "UNICODE-1-1-UTF-7 UTF-7 CSUNICODE11UTF7"},
    {C99, "C99"},
    {JAVA, "JAVA"},
    {ISO_8859_1, kAsciiNames},
    {ISO_8859_2,
     "ISO-8859-2 ISO-IR-101 ISO8859-2 ISO_8859-2 ISO_8859-2:1987 L2 LATIN2 CSISOLATIN2"},
    {ISO_8859_3,
     "ISO-8859-3 ISO-IR-109 ISO8859-3 ISO_8859-3 ISO_8859-3:1988 L3 LATIN3 CSISOLATIN3"},
    {ISO_8859_4,
     "ISO-8859-4 ISO-IR-110 ISO8859-4 ISO_8859-4 ISO_8859-4:1988 L4 LATIN4 CSISOLATIN4"},
    {ISO_8859_5,
     "ISO-8859-5 CYRILLIC ISO-IR-144 ISO8859-5 ISO_8859-5 ISO_8859-5:1988 CSISOLATINCYRILLIC"},
    {ISO_8859_6,
     "ISO-8859-6 ARABIC ASMO-708 ECMA-114 ISO-IR-127 ISO8859-6 ISO_8859-6 ISO_8859-6:1987 "
     "CSISOLATINARABIC"},
    {ISO_8859_7,
     "ISO-8859-7 ECMA-118 ELOT_928 GREEK GREEK8 ISO-IR-126 ISO8859-7 ISO_8859-7 ISO_8859-7:1987 "
     "CSISOLATINGREEK"},
    {ISO_8859_8,
     "ISO-8859-8 HEBREW ISO_8859-8 ISO-IR-138 ISO8859-8 ISO_8859-8:1988 CSISOLATINHEBREW "
     "ISO-8859-8-I"},
    {ISO_8859_9,
     "ISO-8859-9 ISO-IR-148 ISO8859-9 ISO_8859-9 ISO_8859-9:1989 L5 LATIN5 CSISOLATIN5"},
    {ISO_8859_10,
     "ISO-8859-10 ISO-IR-157 ISO8859-10 ISO_8859-10 ISO_8859-10:1992 L6 LATIN6 CSISOLATIN6"},
    {ISO_8859_13, "ISO-8859-13 ISO-IR-179 ISO8859-13 ISO_8859-13 L7 LATIN7"},
    {ISO_8859_14,
     "ISO-8859-14 ISO-CELTIC ISO-IR-199 ISO8859-14 ISO_8859-14 ISO_8859-14:1998 L8 LATIN8"},
    {ISO_8859_15, "ISO-8859-15 ISO-IR-203 ISO8859-15 ISO_8859-15 ISO_8859-15:1998"},
    {ISO_8859_16, "ISO-8859-16 ISO-IR-226 ISO8859-16 ISO_8859-16 ISO_8859-16:2000"},
    {KOI8_R, "KOI8-R CSKOI8R"},
    {KOI8_U, "KOI8-U"},
    {KOI8_RU, "KOI8-RU"},
    {CP1250, "WINDOWS-1250 CP1250 MS-EE"},
    {CP1251, "WINDOWS-1251 CP1251 MS-CYRL"},
    {CP1252, "WINDOWS-1252 CP1252 MS-ANSI"},
    {CP1253, "WINDOWS-1253 CP1253 MS-GREEK"},
    {CP1254, "WINDOWS-1254 CP1254 MS-TURK"},
    {CP1255, "WINDOWS-1255 CP1255 MS-HEBR"},
    {CP1256, "WINDOWS-1256 CP1256 MS-ARAB"},
    {CP1257, "WINDOWS-1257 CP1257 WINBALTRIM"},
    {CP1258, "WINDOWS-1258 CP1258"},
    {ISO_8859_1, "850 CP850 IBM850 CSPC850MULTILINGUAL"},
    {CP862, "862 CP862 IBM862 CSPC862LATINHEBREW"},
    {CP866, "866 CP866 IBM866 CSIBM866"},
    {MAC, "MAC MACINTOSH MACROMAN CSMACINTOSH"},
    {MACCE, "MACCENTRALEUROPE"},
    {MACICE, "MACICELAND"},
    {MACCRO, "MACCROATIAN"},
    {MACRO, "MACROMANIA"},
    {MACCYR, "MACCYRILLIC"},
    {MACUK, "MACUKRAINE"},
    {MACGR, "MACGREEK"},
    {MACTU, "MACTURKISH"},
    {MACHEB, "MACHEBREW"},
    {MACAR, "MACARABIC"},
    {MACTH, "MACTHAI"},
    {ROMAN8, "HP-ROMAN8 R8 ROMAN8 CSHPROMAN8"},
    {NEXTSTEP, "NEXTSTEP"},
    {ARMASCII, "ARMSCII-8"},
    {GEORGIAN_AC, "GEORGIAN-ACADEMY"},
    {GEORGIAN_PS, "GEORGIAN-PS"},
    {KOI8_T, "KOI8-T"},
    {MULELAO, "MULELAO-1"},
    {CP1133, "CP1133 IBM-CP1133"},
    {TIS620, "TIS-620 ISO-IR-166 TIS620 TIS620-0 TIS620.2529-1 TIS620.2533-0 TIS620.2533-1"},
    {CP874, "CP874 WINDOWS-874"},
    {VISCII, "VISCII VISCII1.1-1 CSVISCII"},
    {TCVN, "TCVN TCVN-5712 TCVN5712-1 TCVN5712-1:1993"},
    {ISO_IR_14, "ISO-IR-14 ISO646-JP JIS_C6220-1969-RO JP CSISO14JISC6220RO"},
    {JIS_X0201, "JISX0201-1976 JIS_X0201 X0201 CSHALFWIDTHKATAKANA"},
    {JIS_X0208,
     "ISO-IR-87 JIS0208 JIS_C6226-1983 JIS_X0208 JIS_X0208-1983 JIS_X0208-1990 X0208 "
     "CSISO87JISX0208"},
    {JIS_X0212, "ISO-IR-159 JIS_X0212 JIS_X0212-1990 JIS_X0212.1990-0 X0212 CSISO159JISX02121990"},
    {GB1988_80, "CN GB_1988-80 ISO-IR-57 ISO646-CN CSISO57GB1988"},
    {GB2312_80, "CHINESE GB_2312-80 ISO-IR-58 CSISO58GB231280"},
    {ISO_IR_165, "CN-GB-ISOIR165 ISO-IR-165"},
    {ISO_IR_149, "ISO-IR-149 KOREAN KSC_5601 KS_C_5601-1987 KS_C_5601-1989 CSKSC56011987"},
    {EUC_JP, "EUC-JP EUCJP EXTENDED_UNIX_CODE_PACKED_FORMAT_FOR_JAPANESE CSEUCPKDFMTJAPANESE"},
    {SHIFT_JIS, "SHIFT-JIS MS_KANJI SHIFT_JIS SJIS CSSHIFTJIS"},
    {CP932, "CP932"},
    {ISO_2022_JP, "ISO-2022-JP CSISO2022JP"},
    {ISO_2022_JP1, "ISO-2022-JP-1"},
    {ISO_2022_JP2, "ISO-2022-JP-2 CSISO2022JP2"},
    {GB2312, "CN-GB EUC-CN EUCCN GB2312 CSGB2312"},
    {CP936, "CP936 GBK"},
    {GB18030, "GB18030"},
    {ISO_2022_CN, "ISO-2022-CN CSISO2022CN"},
    {ISO_2022_CNE, "ISO-2022-CN-EXT"},
    {HZ, "HZ HZ-GB-2312"},
    {EUC_TW, "EUC-TW EUCTW CSEUCTW"},
    {BIG5, "BIG5 BIG-5 BIG-FIVE BIGFIVE CN-BIG5 CSBIG5"},
    {CP950, "CP950"},
    {BIG5_HKSCS, "BIG5-HKSCS BIG5HKSCS"},
    {EUC_KR, "EUC-KR EUCKR CSEUCKR"},
    {CP949, "CP949 UHC"},
    {CP1361, "CP1361 JOHAB"},
    {ISO_2022_KR, "ISO-2022-KR CSISO2022KR"},
    {ISO_8859_1, "437 CP437 IBM437 CSPC8CODEPAGE437"},
    {CP737, "CP737"},
    {CP775, "CP775 IBM775 CSPC775BALTIC"},
    {CP852, "852 CP852 IBM852 CSPCP852"},
    {CP853, "CP853"},
    {CP855, "855 CP855 IBM855 CSIBM855"},
    {CP857, "857 CP857 IBM857 CSIBM857"},
    {CP858, "CP858"},
    {CP860, "860 CP860 IBM860 CSIBM860"},
    {CP861, "861 CP-IS CP861 IBM861 CSIBM861"},
    {CP863, "863 CP863 IBM863 CSIBM863"},
    {CP864, "CP864 IBM864 CSIBM864"},
    {CP865, "865 CP865 IBM865 CSIBM865"},
    {CP869, "869 CP-GR CP869 IBM869 CSIBM869"},
    {CP1125, "CP1125"},
};

// Several page numbers may lead to one set, as 708 and 28596 both do to ISO_8859_6, so this table
// cannot be turned round to find the page of a set.
struct TCodePageRow {
  int CodePage;
  TMimeChar Charset;
};

// Page 1252 has no row here: it gets its set from the value CharsetFromCodePage returns when
// nothing matches. Changing that fallback would therefore change page 1252 too.
constexpr TCodePageRow kCodePages[] = {
    {0, UCS_2LE},          {1200, UCS_2LE},      {1201, UCS_2},        {12000, UCS_4LE},
    {12001, UCS_4},        {65000, UTF_7},       {65001, UTF_8},       {437, ISO_8859_1},
    {850, ISO_8859_1},     {20127, ISO_8859_1},  {28591, ISO_8859_1},  {28592, ISO_8859_2},
    {28593, ISO_8859_3},   {28594, ISO_8859_4},  {28595, ISO_8859_5},  {708, ISO_8859_6},
    {28596, ISO_8859_6},   {28597, ISO_8859_7},  {28598, ISO_8859_8},  {38598, ISO_8859_8},
    {28599, ISO_8859_9},   {28605, ISO_8859_15}, {1250, CP1250},       {1251, CP1251},
    {1253, CP1253},        {1254, CP1254},       {1255, CP1255},       {1256, CP1256},
    {1257, CP1257},        {1258, CP1258},       {874, CP874},         {737, CP737},
    {775, CP775},          {852, CP852},         {855, CP855},         {857, CP857},
    {858, CP858},          {860, CP860},         {861, CP861},         {862, CP862},
    {863, CP863},          {864, CP864},         {865, CP865},         {866, CP866},
    {869, CP869},          {895, CP895},         {932, CP932},         {936, CP936},
    {949, CP949},          {950, CP950},         {1361, CP1361},       {20932, JIS_X0208},
    {20936, GB2312},       {51936, GB2312},      {51932, EUC_JP},      {51949, EUC_KR},
    {52936, HZ},           {54936, GB18030},     {50220, ISO_2022_JP}, {50221, ISO_2022_JP1},
    {50222, ISO_2022_JP2}, {50225, ISO_2022_KR}, {50227, ISO_2022_CN}, {50229, ISO_2022_CNE},
    {20866, KOI8_R},       {21866, KOI8_U},      {10000, MAC},         {10004, MACAR},
    {10005, MACHEB},       {10006, MACGR},       {10007, MACCYR},      {10010, MACRO},
    {10017, MACUK},        {10021, MACTH},       {10029, MACCE},       {10079, MACICE},
    {10081, MACTU},        {10082, MACCRO},
};

// Indexed by the set's ordinal and filled once, on the first call. The names also go to the
// converter through TranscodeText, so reordering rows or the names in a row changes what the
// converter is asked for.
const std::array<std::string, MimeCharCount>& CanonicalNames() {
  static const std::array<std::string, MimeCharCount> names = [] {
    std::array<std::string, MimeCharCount> result;
    for (const TNameRow& row : kNameTable) {
      std::string& name = result[row.Charset];
      // Later rows of a set add aliases only: ISO_8859_1 keeps "ISO-8859-1" although its row for
      // page 850 starts with "850".
      if (name.empty()) {
        std::string_view list(row.Names);
        // A row with a single name has no space, so find gives npos and substr takes the whole
        // row.
        name = std::string(list.substr(0, list.find(' ')));
      }
    }
    // A set without a row still gets a usable name, so no caller sees an empty one.
    for (std::string& name : result) {
      if (name.empty()) name = "ISO-8859-1";
    }
    // These two have no row and would otherwise keep the fallback name just given, so they are set
    // after that loop. CharsetFromName leads both names back to the same sets, through its tests
    // for "895" and "MUTF-7".
    result[CP895] = "CP-895";
    result[UTF_7mod] = "mUTF-7";
    return result;
  }();
  return names;
}

}  // namespace

namespace charset_internal {

// Each table is built under its own flag, so threads asking for different sets do not wait for
// each other. After that a table is only read, and the returned reference stays valid because the
// storage is static.
const TFastTable& FastTable(TMimeChar charset) {
  static std::array<TFastTable, OwnTableCount> tables;
  static std::array<std::once_flag, OwnTableCount> once;
  // Keeps the index inside the arrays: an ordinal of OwnTableCount or more uses the slot of
  // ISO_8859_1, flag included, so that table is still built only once.
  const int index = charset < OwnTableCount ? charset : ISO_8859_1;
  std::call_once(once[index], [index] {
    TFastTable& t = tables[index];
    const TCodeTable& code = kCodeTables[index];
    // The code tables hold only the upper half; the lower half is ASCII in every set.
    for (int b = 0; b < 0x80; ++b) t.Forward[b] = static_cast<char16_t>(b);
    for (int k = 0; k < 128; ++k) t.Forward[0x80 + k] = code[k];
    // make_unique clears the array, and 0 can stand for "no byte" because the bytes stored below
    // run from 0x80 to 0xFF. With one entry for each 16-bit value, a pivot unit can index it
    // without a range check.
    t.Reverse = std::make_unique<std::uint8_t[]>(65536);
    // Backwards, so the lowest index holding a code point is the one left in place.
    for (int k = 127; k >= 0; --k) t.Reverse[code[k]] = static_cast<std::uint8_t>(0x80 + k);
  });
  return tables[index];
}

}  // namespace charset_internal

// Finds a whole name in a list separated by single spaces; a plain search would find "CP125"
// inside "CP1250". The comparison is case-sensitive, so callers pass upper case. An empty name
// matches none of the lists in the name table.
bool NameListContains(std::string_view list, std::string_view name) {
  if (list == name) return true;
  const std::size_t n = name.size();
  // Besides ruling out lists too short to hold the name and a separator, this keeps the two index
  // expressions below in range.
  if (list.size() <= n) return false;
  // The first name has no space before it and the last none after it, so both ends get a test of
  // their own.
  if (list.substr(0, n) == name && list[n] == ' ') return true;
  if (list.substr(list.size() - n) == name && list[list.size() - n - 1] == ' ') return true;
  // Any other name has a space on both sides.
  std::string needle;
  needle.reserve(n + 2);
  needle.append(1, ' ').append(name).append(1, ' ');
  return list.find(needle) != std::string_view::npos;
}

// Takes the first row holding the name, in any case: "latin1" gives ISO_8859_1. An unknown or
// empty name gives ISO_8859_1 as well, so a caller cannot tell a failed lookup from a real match.
TMimeChar CharsetFromName(std::string_view name) {
  const std::string upper = UpperAscii(name);
  // A substring test, unlike the table search: any name with "895" somewhere in it ends here. It
  // has to come first, as CP895 has no row to be found in.
  if (upper.find("KAMENICKY") != std::string::npos || upper.find("895") != std::string::npos)
    return CP895;
  if (upper.find("MUTF-7") != std::string::npos) return UTF_7mod;
  for (const TNameRow& row : kNameTable) {
    if (NameListContains(row.Names, upper)) return row.Charset;
  }
  return ISO_8859_1;
}

// The range check guards the array index. Name and set do not always round-trip: "CP437" gives
// ISO_8859_1, which comes back as "ISO-8859-1".
std::string CharsetToName(TMimeChar charset) {
  if (charset >= MimeCharCount) return "ISO-8859-1";
  return CanonicalNames()[charset];
}

// An unlisted page gives CP1252, not the ISO_8859_1 that CharsetFromName falls back to.
TMimeChar CharsetFromCodePage(int codePage) {
  for (const TCodePageRow& row : kCodePages) {
    if (row.CodePage == codePage) return row.Charset;
  }
  return CP1252;
}

namespace {

// Asks the C library for the codeset of the environment's locale and looks it up by name.
// SystemCharset caches the answer and calls this with its lock held.
TMimeChar ReadSystemCharset() {
  // A private locale object reads the environment's codeset without switching the process
  // locale (which would change number formatting for everyone else).
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // The first call fails when the environment names a locale that is not installed. The "C" locale
  // then stands in, and its ASCII codeset leads to UTF_8 below.
  if (locale == static_cast<locale_t>(0))
    locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ISO_8859_1;
  // Copied into a string because the returned pointer may not outlive the locale object freed
  // next.
  const std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  // Under C or POSIX the codeset is ASCII, yet the terminal and the window toolkit hand over
  // UTF-8, so that is the set the texts are really in.
  if (IsAsciiCodeset(codeset)) return UTF_8;
  // The ASCII test has to come before this lookup, which would turn the same names into
  // ISO_8859_1.
  return CharsetFromName(codeset);
}

}  // namespace

TMimeChar SystemCharset() {
  // Asked for by every part and header a message makes: the locale is read once for each
  // setting of the variables it is made from.
  static std::mutex lock;
  // Starts empty, while a key holds at least four terminators, so the first call always reads the
  // locale.
  static std::string readFor;
  static TMimeChar charset = ISO_8859_1;
  std::string key;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"}) {
    const char* value = std::getenv(name);
    // An unset variable is marked apart from one set to nothing, and the zero byte ends each
    // value, so text moving from one variable to the next cannot give the same key.
    key.append(value != nullptr ? value : "\x01").push_back('\0');
  }
  // Covers both the comparison and the update, so that no thread sees the set of one key beside
  // the text of another.
  const std::lock_guard<std::mutex> guard(lock);
  if (key != readFor) {
    // The set is stored before its key: if the read throws, the old key stays and the next call
    // with the new settings tries again.
    charset = ReadSystemCharset();
    readFor = std::move(key);
  }
  return charset;
}

// True for a whole name in any case, so "us-ascii" matches and "ASCII-8" does not.
bool IsAsciiCodeset(std::string_view codeset) {
  return NameListContains(kAsciiNames, UpperAscii(codeset));
}

// Entry 0 belongs to byte 0x80, so byte 0xA4 is found at index 0x24. The reference points to
// constant data and never expires.
const std::array<char16_t, 128>& LoadCodeTable(TMimeChar charset) {
  return kCodeTables[charset < OwnTableCount ? charset : ISO_8859_1];
}

}  // namespace qvx
