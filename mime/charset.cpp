/*
 * Converts text between MIME character sets by way of a pivot of big-endian two-byte units, and
 * finds a set from a name, a code page, the system locale or the text itself. TranscodeText is the
 * centre: it opens one iconv handle for each leg, source to pivot and pivot to target, and a leg
 * whose handle can't be opened falls back to the built-in tables and codecs. The choosers at the
 * top of the call chain convert a text to each candidate set and back, and compare what survives.
 * Threads share the iconv entry points, held in atomics and bound under a mutex, and the lookup
 * tables, built once per set. The conversion buffers are per thread.
 */
#include "mime/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {

namespace {

using TCodeTable = std::array<char16_t, 128>;

// Bytes 0x80..0xFF of the 25 sets with ordinals 0..24.
constexpr std::array<TCodeTable, OwnTableCount> kCodeTables = {{
#include "mime/tables/code_tables.inc"
}};

// Used twice: as a row of the name table, where it leads to ISO_8859_1, and by IsAsciiCodeset. The
// space that ends the first literal matters, since adjacent literals are joined and two names
// would otherwise run together.
constexpr const char* kAsciiNames =
    "US-ASCII ANSI_X3.4-1968 ANSI_X3.4-1986 ASCII CP367 IBM367 ISO-IR-6 ISO646-US ISO_646.IRV:1991 "
    "US CSASCII";

// Names are upper case with single spaces between them, because CharsetFromName upper-cases its
// argument and NameListContains compares exactly. One set may own several rows.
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

// Pairs a numeric code page with a set; several numbers may lead to the same set, as 437, 850,
// 20127 and 28591 do with ISO_8859_1.
struct TCodePageRow {
  int CodePage;
  TMimeChar Charset;
};

// Scanned from the front by CharsetFromCodePage. 1252 has no row because it is what the lookup
// returns when nothing matches.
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

// Builds the ordinal-to-name array on the first call; initialisation of a local static is
// thread-safe, so later calls just read it. Each ordinal ends up with a non-empty name, which
// CharsetToName relies on.
const std::array<std::string, MimeCharCount>& CanonicalNames() {
  static const std::array<std::string, MimeCharCount> names = [] {
    std::array<std::string, MimeCharCount> result;
    for (const TNameRow& row : kNameTable) {
      std::string& name = result[row.Charset];
      // Rows after a set's first are skipped here. ISO_8859_1 has four rows, and without this test
      // it would end up named "437", from the last of them.
      if (name.empty()) {
        std::string_view list(row.Names);
        // For a list of one name, such as "UTF-8", find returns npos and substr then takes the
        // whole list.
        name = std::string(list.substr(0, list.find(' ')));
      }
    }
    for (std::string& name : result) {
      if (name.empty()) name = "ISO-8859-1";
    }
    // Neither set has a row, so the loop above has just named both ISO-8859-1. The names given
    // here lead back to the same sets through the substring tests in CharsetFromName, which sees
    // the second one as "MUTF-7".
    result[CP895] = "CP-895";
    result[UTF_7mod] = "mUTF-7";
    return result;
  }();
  return names;
}

// Own-path lookup for a one-byte set: the code point of every byte, and for every code point
// the byte the linear table search would pick first (0 = none; byte 0 never maps back from a
// code point at or above 0x80).
struct TFastTable {
  std::array<char16_t, 256> Forward;
  // One entry for each 16-bit value, so a pivot unit can be used as an index without a range
  // check.
  std::unique_ptr<std::uint8_t[]> Reverse;  // 65536 entries
};

// Builds a set's table on first use and hands out a reference that stays valid, since the array is
// static. Concurrent first callers wait in call_once until the table is complete; after that it is
// only read, so no lock is needed.
const TFastTable& FastTable(TMimeChar charset) {
  static std::array<TFastTable, OwnTableCount> tables;
  static std::array<std::once_flag, OwnTableCount> once;
  // A set without a table of its own is treated as ISO_8859_1, which also keeps the index inside
  // both arrays.
  const int index = charset < OwnTableCount ? charset : ISO_8859_1;
  std::call_once(once[index], [index] {
    TFastTable& t = tables[index];
    const TCodeTable& code = kCodeTables[index];
    for (int b = 0; b < 0x80; ++b) t.Forward[b] = static_cast<char16_t>(b);
    for (int k = 0; k < 128; ++k) t.Forward[0x80 + k] = code[k];
    // make_unique zero-fills the array, and the encoders depend on that: 0 is their sign that the
    // set has no byte for the code point.
    t.Reverse = std::make_unique<std::uint8_t[]>(65536);
    // Backwards, so the lowest index holding a code point is the one left in place.
    for (int k = 127; k >= 0; --k) t.Reverse[code[k]] = static_cast<std::uint8_t>(0x80 + k);
  });
  return tables[index];
}

// Width in bytes of the units the built-in codecs loop over, not of the encoded text. UTF_8 counts
// as 4 because it passes through Utf8ToUcs4 and Ucs4ToUtf8, and both UTF-7 forms count as 2
// because Utf7ToUcs2 yields two-byte units. A set that isn't listed is handled byte by byte
// through FastTable.
int UnitWidth(TMimeChar charset) {
  switch (charset) {
    case UCS_2:
    case UTF_7:
    case UTF_7mod:
    case UCS_2LE:
      return 2;
    case UCS_4:
    case UTF_8:
    case UCS_4LE:
      return 4;
    default:
      return 1;
  }
}

// Gives the byte order at the start of a text; while decoding, a swapped byte order mark can still
// reverse it.
bool LittleEndian(TMimeChar charset) {
  return charset == UCS_2LE || charset == UCS_4LE;
}

// Appends the low 16 bits of c, high byte first. That is the layout of the pivot and matches
// iconv's "UCS-2BE", so the output of a built-in decoder can be fed to an iconv leg.
void PutUnit16(std::string& out, std::uint32_t c) {
  out.push_back(static_cast<char>((c >> 8) & 0xFF));
  out.push_back(static_cast<char>(c & 0xFF));
}

constexpr char kBase64Plain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Tells which bytes continue a Base64 run. The two forms differ in the last digit, a comma in the
// modified one and a slash in the plain one. A '-' is in neither alphabet, so it ends a run.
bool InUtf7Alphabet(unsigned char c, bool modified) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+')
    return true;
  return modified ? c == ',' : c == '/';
}

// --- external converter state ----------------------------------------------------------------

using TOpenEntry = iconv_t (*)(const char*, const char*);
using TConvertEntry = std::size_t (*)(iconv_t, char**, std::size_t*, char**, std::size_t*);
using TCloseEntry = int (*)(iconv_t);

// Serialises IconvLoad and IconvUnload. The mutex isn't recursive, so neither of them may be
// called by code that already holds it.
std::mutex& IconvLock() {
  static std::mutex lock;
  return lock;
}
// These atomics are read without the lock. IconvUnload can clear them at any moment, so a reader
// copies the pointer it needs into a local, tests that for null and calls through the copy.
std::atomic<bool> gIconvLoaded{false};
std::atomic<TOpenEntry> gIconvOpen{nullptr};
std::atomic<TConvertEntry> gIconvConvert{nullptr};
std::atomic<TCloseEntry> gIconvClose{nullptr};

iconv_t ToIconv(TIconvHandle handle) {
  return reinterpret_cast<iconv_t>(handle);
}

// An even size, so a full buffer holds a whole number of two-byte pivot units: 65536 bytes are
// 32768 units.
constexpr std::size_t kScratchSize = 64 * 1024;

// Converts `size` bytes at `data` and appends the output to `result`, as one conversion with no
// final flush. The output goes through a small scratch buffer that stays in cache; the
// converter resumes where it stopped when the scratch is full (E2BIG), so the result equals
// that of one call into a buffer large enough for everything. True when all input was taken.
bool AppendConverted(TConvertEntry convert, TIconvHandle handle, const char* data, std::size_t size,
                     std::string& result) {
  thread_local std::array<char, kScratchSize> scratch;
  // iconv takes a non-const pointer for its input but doesn't write through it.
  char* in = const_cast<char*>(data);
  std::size_t inLeft = size;
  for (;;) {
    // Remembered so that the EILSEQ case below can tell whether the call took any input; retrying
    // without progress would loop for ever.
    const std::size_t before = inLeft;
    char* out = scratch.data();
    std::size_t outLeft = scratch.size();
    const std::size_t rc = convert(ToIconv(handle), &in, &inLeft, &out, &outLeft);
    // Saved at once, because the append below may allocate memory and change errno.
    const int error = errno;
    result.append(scratch.data(), scratch.size() - outLeft);
    // With "//IGNORE", glibc can return -1 although it has consumed everything, so the input left
    // decides about success and not the return code alone.
    if (rc != static_cast<std::size_t>(-1) || inLeft == 0) return inLeft == 0;
    // The scratch buffer was full and has been emptied into the result, so the next round can go
    // on. 100000 one-byte characters turned into two-byte units make 200000 bytes, which takes at
    // least four rounds of 65536.
    if (error == E2BIG) continue;
    // glibc stops an "//IGNORE" conversion early once it has skipped characters in a chunk;
    // going on from where it stopped converts the rest instead of losing it. Without
    // "//IGNORE" the next call makes no progress and ends the loop; an incomplete sequence at
    // the end (EINVAL) ends it too, keeping what was made.
    if (error == EILSEQ && inLeft < before) continue;
    return false;
  }
}

// Ends a conversion: the converter writes what it still holds (a character a stateful decoder
// keeps back to see whether a combining mark follows) and returns to its initial state (an
// ISO-2022-JP text ends in ASCII). Appends that output to `result`.
void AppendFlushed(TConvertEntry convert, TIconvHandle handle, std::string& result) {
  thread_local std::array<char, kScratchSize> scratch;
  // Bounded: the held state is a few characters, far less than one scratch buffer.
  for (int round = 0; round < 4; ++round) {
    char* out = scratch.data();
    std::size_t outLeft = scratch.size();
    // A call with null input is iconv's request to write out any pending state and reset the
    // descriptor. That is why a handle can be used for another text afterwards.
    const std::size_t rc = convert(ToIconv(handle), nullptr, nullptr, &out, &outLeft);
    const int error = errno;
    result.append(scratch.data(), scratch.size() - outLeft);
    // Another round is worth it only when the buffer was too small; success and any other error
    // both end the flush.
    if (rc != static_cast<std::size_t>(-1) || error != E2BIG) return;
  }
}

// Both legs through the converter, the pivot passed on in cache-sized pieces instead of being
// built in full: source -> UCS-2BE (`toPivot`) -> target (`fromPivot`). The result equals
// converting the whole pivot at once, since UCS-2BE pieces always end on a whole unit.
std::string ConvertThroughPivot(TConvertEntry convert, TIconvHandle toPivot, TIconvHandle fromPivot,
                                std::string_view text, bool closeUtf7) {
  // Must be a different buffer from the scratch in AppendConverted, which reads its input from
  // here while writing its own output there.
  thread_local std::array<char, kScratchSize> pivot;
  std::string result;
  result.reserve(text.size() + 16);
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  for (;;) {
    const std::size_t before = inLeft;
    char* out = pivot.data();
    std::size_t outLeft = pivot.size();
    const std::size_t rc = convert(ToIconv(toPivot), &in, &inLeft, &out, &outLeft);
    const int error = errno;
    // The target leg takes each piece completely before the next one overwrites the buffer. If it
    // stops inside a piece, no more source is read, and what has been converted so far is kept.
    if (!AppendConverted(convert, fromPivot, pivot.data(), pivot.size() - outLeft, result)) break;
    if (rc != static_cast<std::size_t>(-1) || inLeft == 0) break;
    if (error == E2BIG) continue;
    // Same rule as in AppendConverted: go on after skipped characters as long as the last call
    // consumed something.
    if (error == EILSEQ && inLeft < before) continue;
    break;
  }
  // What the source leg still holds goes through the target leg before that one ends too.
  std::string held;
  // The order of the steps from here on matters: the source leg's held characters come before the
  // closing dash, and the target leg is flushed last, when nothing more will be fed to it.
  AppendFlushed(convert, toPivot, held);
  AppendConverted(convert, fromPivot, held.data(), held.size(), result);
  if (closeUtf7) {
    // One pivot unit, U+002D. For U+00E9 the encoder has written "+AOk" with the run still open; a
    // literal dash forces it to close the run first, giving "+AOk--", and removing the last byte
    // leaves "+AOk-". For plain "abc" the result is "abc-" and then "abc" again.
    static constexpr char kDash[2] = {'\0', '-'};
    AppendConverted(convert, fromPivot, kDash, sizeof kDash, result);
    if (!result.empty()) result.pop_back();
  }
  AppendFlushed(convert, fromPivot, result);
  return result;
}

}  // namespace

// When set, TranscodeText opens no handles and both legs use the built-in path. The Iconv
// functions below don't look at it, so direct callers still reach the converter.
std::atomic<bool> IconvDisabled{false};

// --- names ---------------------------------------------------------------------------------

bool NameListContains(std::string_view list, std::string_view name) {
  // Matches whole entries of a space-separated list, case-sensitively: as the only one, the first,
  // the last, or one in the middle with a space on either side. "LATIN" is thus not found in a
  // list that has "LATIN1".
  if (list == name) return true;
  const std::size_t n = name.size();
  // Besides ruling out a list that is too short, this guarantees at least one character beyond the
  // name, which keeps both index expressions below in range.
  if (list.size() <= n) return false;
  if (list.substr(0, n) == name && list[n] == ' ') return true;
  if (list.substr(list.size() - n) == name && list[list.size() - n - 1] == ' ') return true;
  std::string needle;
  needle.reserve(n + 2);
  needle.append(1, ' ').append(name).append(1, ' ');
  return list.find(needle) != std::string_view::npos;
}

TMimeChar CharsetFromName(std::string_view name) {
  const std::string upper = UpperAscii(name);
  // These substring tests come before the table because neither set has a row there. A name with
  // "895" anywhere in it gives CP895, so a new table name containing those digits could not be
  // reached.
  if (upper.find("KAMENICKY") != std::string::npos || upper.find("895") != std::string::npos)
    return CP895;
  if (upper.find("MUTF-7") != std::string::npos) return UTF_7mod;
  for (const TNameRow& row : kNameTable) {
    if (NameListContains(row.Names, upper)) return row.Charset;
  }
  // An unknown or empty name isn't reported as an error; it gives ISO_8859_1, so callers can't
  // tell it from a real match.
  return ISO_8859_1;
}

std::string CharsetToName(TMimeChar charset) {
  // Guards the array index below; an ordinal out of range gets the same name as a set without
  // rows.
  if (charset >= MimeCharCount) return "ISO-8859-1";
  return CanonicalNames()[charset];
}

TMimeChar CharsetFromCodePage(int codePage) {
  for (const TCodePageRow& row : kCodePages) {
    if (row.CodePage == codePage) return row.Charset;
  }
  // Reached for 1252 itself and for any number not in the table. This differs from an unknown
  // name, which gives ISO_8859_1.
  return CP1252;
}

TMimeChar SystemCharset() {
  // A private locale object reads the environment's codeset without switching the process
  // locale (which would change number formatting for everyone else).
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  // The first call fails when the environment names a locale that isn't installed; "C" is then
  // tried before giving up.
  if (locale == static_cast<locale_t>(0))
    locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ISO_8859_1;
  // Copied into a string because the text nl_langinfo_l returns belongs to the locale object,
  // which the next statement frees.
  const std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  // Under C or POSIX the codeset is ASCII, yet the terminal and the window toolkit hand over
  // UTF-8, so that is the set the texts are really in.
  if (IsAsciiCodeset(codeset)) return UTF_8;
  // The ASCII test has to come first: the ASCII names are also a row of the name table, so this
  // call would give ISO_8859_1 for them.
  return CharsetFromName(codeset);
}

bool IsAsciiCodeset(std::string_view codeset) {
  return NameListContains(kAsciiNames, UpperAscii(codeset));
}

std::string ByteOrderMark(TMimeChar charset) {
  // The lengths are passed explicitly because the UCS-4 marks contain zero bytes. Read as a C
  // string, the big-endian one would come out empty. Sets without a case here give an empty
  // string.
  switch (charset) {
    case UCS_2:
      return std::string("\xFE\xFF", 2);
    case UCS_4:
      return std::string("\x00\x00\xFE\xFF", 4);
    case UTF_8:
      return std::string("\xEF\xBB\xBF", 3);
    case UCS_2LE:
      return std::string("\xFF\xFE", 2);
    case UCS_4LE:
      return std::string("\xFF\xFE\x00\x00", 4);
    default:
      return std::string();
  }
}

const std::array<char16_t, 128>& LoadCodeTable(TMimeChar charset) {
  // Holds the upper half only: index 0 is byte 0x80 and index 127 is byte 0xFF. The fallback is
  // the same as in FastTable.
  return kCodeTables[charset < OwnTableCount ? charset : ISO_8859_1];
}

// --- own codecs ----------------------------------------------------------------------------

std::string Utf8ToUcs4(std::string_view text) {
  // Writes one big-endian four-byte unit per lead byte. Each pass consumes at least one byte, so
  // four times the input size is an upper bound for the output.
  std::string out;
  out.reserve(text.size() * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i++];
    std::uint32_t value;
    if (b < 0x80) {
      value = b;
    } else {
      // The lead byte supplies the top bits and each continuation byte that follows adds six. For
      // E2 82 AC the value goes from 0x02 to 0x82 to 0x20AC, stored as 00 00 20 AC.
      if ((b & 0xE0) == 0xC0)
        value = b & 0x1F;
      else if ((b & 0xF0) == 0xE0)
        value = b & 0x0F;
      else if ((b & 0xF8) == 0xF0)
        value = b & 0x07;
      else if ((b & 0xFC) == 0xF8)
        value = b & 0x03;
      else if ((b & 0xFE) == 0xFC)
        value = b & 0x01;
      else
        value = 0;
      while (i < n && p[i] >= 0x80 && p[i] <= 0xBF) value = (value << 6) | (p[i++] & 0x3F);
    }
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

std::string Ucs4ToUtf8(std::string_view units) {
  // The inverse of Utf8ToUcs4. Each four-byte unit gives one to four bytes, so the input size is
  // enough to reserve, and fewer than four bytes at the end are ignored.
  std::string out;
  out.reserve(units.size());
  const auto* p = reinterpret_cast<const unsigned char*>(units.data());
  for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
    // Widened before shifting, since a byte of 0x80 or more moved up by 24 bits would overflow a
    // signed int. As an example for the branches below, 0x20AC takes the three-byte one and
    // becomes E2 82 AC.
    const std::uint32_t c = (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                            (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Only reachable by direct callers; written as the standard four-byte form of the low
      // 21 bits.
      const std::uint32_t v = c & 0x1FFFFF;
      out.push_back(static_cast<char>(0xF0 | (v >> 18)));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

std::string Utf7ToUcs2(std::string_view text, bool modified) {
  const char shift = modified ? '&' : '+';
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c != shift) {
      // Outside a run each byte becomes one unit with the same value.
      PutUnit16(out, static_cast<unsigned char>(c));
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && InUtf7Alphabet(static_cast<unsigned char>(text[i]), modified)) ++i;
    const std::string_view run = text.substr(start, i - start);
    // A dash that ends the run belongs to the encoding and is swallowed. Any other byte that ends
    // it is ordinary text and is left for the next pass.
    if (i < text.size() && text[i] == '-') ++i;
    // A shift character with no digits after it stands for itself, so "&-" in the modified form
    // gives a single '&'.
    if (run.empty()) {
      PutUnit16(out, static_cast<unsigned char>(shift));
      continue;
    }
    const std::string bytes = modified ? Base64CommaDecode(run) : Base64Decode(run);
    // The pivot consists of two-byte units, so an odd number of decoded bytes can't be appended
    // without shifting everything behind it. Such a run is written out as literal characters
    // instead.
    if (bytes.size() % 2 == 0) {
      out += bytes;
    } else {
      PutUnit16(out, static_cast<unsigned char>(shift));
      for (char r : run) PutUnit16(out, static_cast<unsigned char>(r));
    }
  }
  return out;
}

std::string Ucs2ToUtf7(std::string_view pivot, bool modified) {
  const char shift = modified ? '&' : '+';
  std::string out;
  out.reserve(pivot.size());
  const auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  // The division rounds down, so an odd byte at the end of the pivot is left out.
  const std::size_t units = pivot.size() / 2;
  std::size_t u = 0;
  while (u < units) {
    const unsigned c = (unsigned{p[2 * u]} << 8) | p[2 * u + 1];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      // The shift character must be followed by a dash, or Utf7ToUcs2 would take the text after it
      // for a Base64 run.
      if (c == static_cast<unsigned char>(shift)) out.push_back('-');
      ++u;
      continue;
    }
    // Gathers neighbouring units of 0x80 and above into one run, so they share a single shift and
    // closing dash. U+00E9 alone is the bytes 00 E9, in Base64 "AOk=", and is written as "+AOk-"
    // in the plain form.
    const std::size_t start = u;
    while (u < units && ((unsigned{p[2 * u]} << 8) | p[2 * u + 1]) >= 0x80) ++u;
    const std::string_view run = pivot.substr(2 * start, 2 * (u - start));
    std::string encoded = modified ? Base64CommaEncode(run) : Base64Encode(run);
    // Padding is cut off because '=' isn't in the run alphabet and would end the run early when
    // decoding.
    const std::size_t pad = encoded.find('=');
    if (pad != std::string::npos) encoded.resize(pad);
    out.push_back(shift);
    out += encoded;
    out.push_back('-');
  }
  return out;
}

std::string DecodeToUcs2(std::string_view text, TMimeChar from) {
  // Owns the expanded form of UTF-8 or UTF-7 input. It is declared out here because text is
  // pointed at it and read until the function returns.
  std::string units;
  if (from == UTF_8) {
    units = Utf8ToUcs4(text);
    text = units;
  } else if (from == UTF_7 || from == UTF_7mod) {
    units = Utf7ToUcs2(text, from == UTF_7mod);
    text = units;
  }
  const int width = UnitWidth(from);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  if (width == 1) {
    // No byte value can be a BOM unit, so the table lookup is all there is.
    const std::array<char16_t, 256>& forward = FastTable(from).Forward;
    out.resize(n * 2);
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      const char16_t c = forward[p[i]];
      o[2 * i] = static_cast<char>(c >> 8);
      o[2 * i + 1] = static_cast<char>(c & 0xFF);
    }
    return out;
  }
  bool little = LittleEndian(from);
  // The extra unit makes room for an incomplete one at the end: five bytes of two-byte input give
  // two full units and one more for the odd byte.
  out.reserve((n / width + 1) * 2);
  for (std::size_t i = 0; i < n; i += width) {
    std::uint32_t unit = 0;
    // An incomplete last unit isn't read, which keeps p[i + k] inside the text; its value stays 0
    // and is written as a zero unit.
    if (i + width <= n) {
      if (little) {
        for (int k = width - 1; k >= 0; --k) unit = (unit << 8) | p[i + k];
      } else {
        for (int k = 0; k < width; ++k) unit = (unit << 8) | p[i + k];
      }
    }
    if ((unit >> 16) == 0) {
      // Byte order marks are dropped wherever they occur, not just at the start of the text.
      if (unit == 0xFEFF) continue;
      // U+FEFF read in the wrong byte order, so the order is reversed from the next unit on. UCS_2
      // input FF FE 41 00 gives 0xFFFE first, and then 41 00 is read as 0x0041.
      if (unit == 0xFFFE) {
        little = !little;
        continue;
      }
    }
    PutUnit16(out, unit & 0xFFFF);
  }
  return out;
}

std::string EncodeFromUcs2(std::string_view pivot, TMimeChar to, bool substitute) {
  const int width = UnitWidth(to);
  const bool little = LittleEndian(to);
  const auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  const std::size_t units = pivot.size() / 2;
  std::string out;
  if (width == 1) {
    const std::uint8_t* reverse = FastTable(to).Reverse.get();
    // One byte per unit is the most that can come out; dropped characters leave the result
    // shorter, and it is cut to the written length afterwards.
    out.resize(units);
    char* o = out.data();
    std::size_t w = 0;
    for (std::size_t u = 0; u < units; ++u) {
      const unsigned c = (unsigned{p[2 * u]} << 8) | p[2 * u + 1];
      // ASCII must be handled before the table lookup, because the reverse table is filled from
      // bytes 0x80 and up and a 0 in it means that no byte exists.
      if (c < 0x80) {
        o[w++] = static_cast<char>(c);
      } else if (const std::uint8_t b = reverse[c]; b != 0) {
        o[w++] = static_cast<char>(b);
      } else if (substitute) {
        o[w++] = '_';
      }
    }
    out.resize(w);
    return out;
  }
  out.reserve(units * width);
  for (std::size_t u = 0; u < units; ++u) {
    const char hi = static_cast<char>(p[2 * u]);
    const char lo = static_cast<char>(p[2 * u + 1]);
    if (width == 2) {
      if (little)
        out.append({lo, hi});
      else
        out.append({hi, lo});
    } else {
      // A pivot unit fills the low half of the four bytes. U+20AC becomes AC 20 00 00 in
      // little-endian order and 00 00 20 AC in big-endian order.
      if (little)
        out.append({lo, hi, '\0', '\0'});
      else
        out.append({'\0', '\0', hi, lo});
    }
  }
  // For UTF-7 and UTF-8 the units built so far are an intermediate form. LittleEndian is false for
  // these sets, so they are in the big-endian order both encoders read.
  if (to == UTF_7 || to == UTF_7mod) return Ucs2ToUtf7(out, to == UTF_7mod);
  if (to == UTF_8) return Ucs4ToUtf8(out);
  return out;
}

namespace {

// Both legs on the own tables between one-byte sets: the pivot of each byte is known in
// advance, so the two legs fold into one byte map with the same result as going through
// DecodeToUcs2 and EncodeFromUcs2 (-1 = dropped).
std::string OwnByteToByte(std::string_view text, TMimeChar from, TMimeChar to, bool substitute) {
  const std::array<char16_t, 256>& forward = FastTable(from).Forward;
  const std::uint8_t* reverse = FastTable(to).Reverse.get();
  // Ints rather than bytes, since -1 has to be distinct from all 256 byte values. If the source
  // table has U+20AC at 0x80 and the target table has it at 0xA4, map[0x80] becomes 0xA4; if the
  // target lacks it, the entry is '_' or -1.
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
  // With nothing to drop, input and output positions coincide and the write index isn't needed.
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
  // The bytes are returned as they are, without any check that they are valid in that set.
  if (from == to) return std::string(text);

  // Each leg takes the converter when it accepts the set's name, else the own path.
  TIconvHandle toPivot = IconvInvalidHandle;
  TIconvHandle fromPivot = IconvInvalidHandle;
  if (!IconvDisabled) {
    // The pivot name states its byte order, so the units agree with what the built-in codecs read
    // and write. A failed open isn't an error here, since that leg then uses the built-in path.
    toPivot = IconvOpenIgnore("UCS-2BE", CharsetToName(from));
    fromPivot = substitute ? IconvOpenTranslit(CharsetToName(to), "UCS-2BE")
                           : IconvOpenIgnore(CharsetToName(to), "UCS-2BE");
  }
  // A trailing "-" closes a Base64 run the converter would otherwise leave open.
  const bool closeUtf7 = to == UTF_7;

  std::string result;
  // Loaded once, so the test for null and the conversion use the same pointer even if IconvUnload
  // runs in between.
  const TConvertEntry convert = gIconvConvert;
  if (toPivot != IconvInvalidHandle && fromPivot != IconvInvalidHandle && convert != nullptr) {
    result = ConvertThroughPivot(convert, toPivot, fromPivot, text, closeUtf7);
  } else if (toPivot == IconvInvalidHandle && fromPivot == IconvInvalidHandle &&
             UnitWidth(from) == 1 && UnitWidth(to) == 1) {
    result = OwnByteToByte(text, from, to, substitute);
  } else {
    // The general route: one leg by the converter and the other built in, or both built in with a
    // set that isn't handled byte by byte. Here the whole pivot is held in memory.
    std::string pivot =
        toPivot != IconvInvalidHandle ? IconvConvert(toPivot, text) : DecodeToUcs2(text, from);
    if (fromPivot != IconvInvalidHandle) {
      // Same trick as in ConvertThroughPivot. It is confined to the iconv leg because Ucs2ToUtf7
      // closes each run itself.
      if (closeUtf7) pivot.append({'\0', '-'});
      result = IconvConvert(fromPivot, pivot);
      if (closeUtf7 && !result.empty()) result.pop_back();
    } else {
      result = EncodeFromUcs2(pivot, to, substitute);
    }
  }
  // Both calls are unconditional because IconvClose ignores a handle that was never opened.
  IconvClose(toPivot);
  IconvClose(fromPivot);
  return result;
}

namespace {

// Characters of a text in `charset`, counted as pivot code units.
std::size_t CharacterCount(std::string_view text, TMimeChar charset) {
  if (charset == UTF_8) {
    std::size_t count = 0;
    // Counts the bytes that aren't of the form 10xxxxxx, which is one per character: C3 A9 counts
    // as 1, and so does E2 80 9C.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
  }
  if (charset < OwnTableCount) return text.size();
  // Other sets are converted to two-byte units first, so half the byte count is the number of
  // units.
  return TranscodeText(text, charset, UCS_2, false).size() / 2;
}

// BestCharset, telling also whether the chosen set kept every character of what was looked at.
TMimeChar ChooseCharset(std::string_view text, TMimeChar from, const TMimeCharSet& candidates,
                        std::size_t limit, bool& keptAll) {
  std::string_view s = text.substr(0, limit);
  // A UTF-8 character cut in two at the limit could never come back whole.
  if (from == UTF_8 && s.size() < text.size()) {
    // text[end] is in range because s is shorter than text here. If a three-byte character
    // occupies bytes 1022 to 1024 and the limit is 1024, end steps back over the two continuation
    // bytes to 1022, and the character is left out whole.
    std::size_t end = s.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  keptAll = false;
  TMimeChar best = ISO_8859_1;
  std::size_t bestLength = 0;
  // Candidates are tried in ordinal order and the first lossless one wins, so the order of the
  // enumeration is also the order of preference.
  for (int i = 0; i < MimeCharCount; ++i) {
    const auto c = static_cast<TMimeChar>(i);
    if (!candidates.Contains(c)) continue;
    // Converted without substitution, so a character the set lacks disappears; a '_' in its place
    // would survive the way back and be counted as kept.
    const std::string t = TranscodeText(s, from, c, false);
    const std::string u = TranscodeText(t, c, from, false);
    if (u == s) {
      keptAll = true;
      return c;
    }
    // What survived, in characters: in UTF-8 a letter weighs two bytes and a quote three,
    // which would let a set that keeps only punctuation win.
    const std::size_t length = CharacterCount(u, from);
    // Strictly greater, so on a tie the earlier set stays. If nothing survives in any candidate,
    // or there are no candidates, the result is ISO_8859_1 with keptAll false.
    if (length > bestLength) {
      best = c;
      bestLength = length;
    }
  }
  return best;
}

}  // namespace

TMimeChar BestCharset(std::string_view text, TMimeChar from, const TMimeCharSet& candidates) {
  // Judges by the first 1024 bytes only and discards keptAll, so the caller doesn't learn whether
  // the chosen set loses characters.
  bool keptAll = false;
  return ChooseCharset(text, from, candidates, 1024, keptAll);
}

TMimeChar MailCharset(std::string_view text, TMimeChar from) {
  bool keptAll = false;
  TMimeChar best = ChooseCharset(text, from, PreferredCharsets, 1024, keptAll);
  // For a source other than UTF-8 the best preferred set is returned even if it loses characters;
  // the UTF-8 fallback below applies to UTF-8 input alone.
  if (from != UTF_8) return best;
  if (!keptAll) return UTF_8;
  if (text.size() <= 1024) return best;
  // The choice looked at the first KiB only; the rest must survive as well, else the whole
  // text decides.
  if (TranscodeText(TranscodeText(text, from, best, false), best, from, false) == text) return best;
  // Reached when, say, the first KiB is plain ASCII and letters the chosen set lacks come later.
  // The search is repeated over the full text, and if no preferred set keeps all of it, the text
  // stays UTF-8.
  best = ChooseCharset(text, from, PreferredCharsets, std::string_view::npos, keptAll);
  return keptAll ? best : UTF_8;
}

// --- external converter ----------------------------------------------------------------------

bool IconvLoad() {
  std::lock_guard<std::mutex> guard(IconvLock());
  // Makes repeated calls harmless, which matters because opening, converting and closing each call
  // this first.
  if (gIconvLoaded) return true;
  // glibc carries iconv itself, so "loading" binds its entry points; nothing can fail here.
  gIconvOpen = &::iconv_open;
  gIconvConvert = &::iconv;
  gIconvClose = &::iconv_close;
  // Set after the three pointers, so a thread that sees the flag as true finds them already bound,
  // unless an unload follows.
  gIconvLoaded = true;
  return true;
}

bool IconvLoaded() {
  return gIconvLoaded;
}

void IconvUnload() {
  std::lock_guard<std::mutex> guard(IconvLock());
  // Cleared before the pointers, the reverse of loading. Open handles aren't closed, and the
  // unload doesn't last: the next open, conversion or close binds the entry points again.
  gIconvLoaded = false;
  gIconvOpen = nullptr;
  gIconvConvert = nullptr;
  gIconvClose = nullptr;
}

TIconvHandle IconvOpen(std::string_view toName, std::string_view fromName) {
  if (!IconvLoad()) return IconvInvalidHandle;
  const TOpenEntry open = gIconvOpen;
  if (open == nullptr) return IconvInvalidHandle;
  // iconv_open needs zero-terminated names, which a string_view doesn't guarantee.
  const std::string to(toName);
  const std::string from(fromName);
  const iconv_t cd = open(to.c_str(), from.c_str());
  // iconv_open reports failure, such as an unknown set name, as -1 cast to its handle type;
  // callers see just IconvInvalidHandle.
  if (cd == reinterpret_cast<iconv_t>(-1)) return IconvInvalidHandle;
  return reinterpret_cast<TIconvHandle>(cd);
}

TIconvHandle IconvOpenIgnore(std::string_view toName, std::string_view fromName) {
  // The suffix belongs on the target name and makes iconv leave out characters the target set
  // can't hold instead of stopping at them.
  return IconvOpen(std::string(toName) + "//IGNORE", fromName);
}

TIconvHandle IconvOpenTranslit(std::string_view toName, std::string_view fromName) {
  // Also asks iconv to replace a character the target lacks with a similar one where it knows one.
  // TranscodeText uses this when substitution is wanted.
  return IconvOpen(std::string(toName) + "//IGNORE//TRANSLIT", fromName);
}

std::string IconvConvert(TIconvHandle handle, std::string_view text) {
  if (!IconvLoad()) return std::string();
  const TConvertEntry convert = gIconvConvert;
  // An unusable handle gives an empty string, the same as an empty text would, so callers that
  // need to tell them apart must check the handle first.
  if (convert == nullptr || handle == IconvInvalidHandle) return std::string();
  std::string result;
  result.reserve(text.size() * 2 + 16);
  // The return value is ignored on purpose of keeping partial output: on input that can't be
  // finished, what was converted is returned. The flush then resets the handle, so it can take
  // another text.
  AppendConverted(convert, handle, text.data(), text.size(), result);
  AppendFlushed(convert, handle, result);
  return result;
}

void IconvClose(TIconvHandle& handle) {
  if (handle == IconvInvalidHandle) return;
  // Binds the entry points again if they were unloaded while the handle was open; without that the
  // descriptor could not be released.
  if (IconvLoad()) {
    const TCloseEntry close = gIconvClose;
    if (close != nullptr) close(ToIconv(handle));
  }
  // The caller's variable is reset through the reference, so closing it a second time does
  // nothing.
  handle = IconvInvalidHandle;
}

}  // namespace qvx
