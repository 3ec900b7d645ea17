/*
 * Converts between calendar fields, a day count with the time as its fraction, and the text of
 * mail date headers. Encoding and decoding go through a count of civil days; ParseMailDateTime
 * sorts the words of a header into day, month, year, time and zone, encodes them and shifts the
 * result to local time. Month names are shared state: InitMonthNames rewrites the locale's row,
 * and UpperMonthNames keeps an upper-cased copy for lookups. Only the making of that copy is
 * locked, so InitMonthNames must not run beside code that reads the names.
 */
#include "codec/maildate.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <mutex>

#include "codec/strutil.h"

namespace qvx {

namespace {

constexpr double kMsPerDay = 86400000.0;
// Days from 0000-03-01 (the start of the civil-day arithmetic) to 1899-12-30.
constexpr std::int64_t kEpochShift = 693899;

// Rounds toward minus infinity where C++ division cuts toward zero: -1 by 12 gives -1, not 0. With
// a positive divisor the remainder a - q * b is thus never negative, which the day and month
// carries below rely on.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 0000-03-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const int mp = (m + 9) % 12;
  // The fraction yields the days before each month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each 400-year era has 146097 days. For 1899-12-30, era is 4, yoe 299, doy 304 and doe 109511,
  // so the result is 584388 + 109511 = 693899, the value of kEpochShift.
  return era * 146097 + doe;
}

// The inverse of DaysFromCivil. The yoe line takes the leap days out of doe before dividing by
// 365: for day 693899, doe is 109511 and (109511 - 75 + 2 - 0) / 365 gives year 299 of era 4; doy
// 304 then leads back to 30 December 1899.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(era * 400 + yoe + (month <= 2));
}

// Some literals are split after a hex escape because a following letter such as c or e is itself a
// hex digit and would be taken into the escape.
std::array<std::array<std::string, 12>, 7> gMonthNames = {{
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
    {"jan", "f\xE9v", "mar", "avr", "mai", "jun", "jul", "ao\xFB", "sep", "oct", "nov",
     "d\xE9"
     "c"},
    {"jan", "fev", "mar", "avr", "mai", "jun", "jul", "aou", "sep", "oct", "nov", "dec"},
    {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"},
    {"Jan", "Feb", "M\xE4r", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"},
    {"Led", "\xDAno",
     "B\xF8"
     "e",
     "Dub", "Kv\xEC",
     "\xC8"
     "en",
     "\xC8"
     "ec",
     "Srp", "Z\xE1\xF8", "\xD8\xEDj", "Lis", "Pro"},
}};

// The user's locale (LC_CTYPE and LC_TIME from the environment), set by InitMonthNames; it
// decides row 0 and the upper-casing of month names.
locale_t gUserLocale = static_cast<locale_t>(0);

// Upper-cases a byte string character by character in the user's locale; bytes that do not
// form a character there are upper-cased as ASCII.
std::string LocaleUpper(std::string_view text) {
  // uselocale switches the calling thread only, so other threads keep theirs; the earlier locale
  // is put back before returning.
  locale_t previous = static_cast<locale_t>(0);
  if (gUserLocale != static_cast<locale_t>(0)) previous = uselocale(gUserLocale);
  std::string out;
  out.reserve(text.size());
  std::mbstate_t in{};
  std::size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in);
    // A NUL, an invalid sequence or one cut short at the end uses up one byte, and the conversion
    // state is reset so that the next byte starts afresh. This is how ISO-8859-1 names pass
    // through a UTF-8 locale: the accented byte stays as it is and the letters around it are
    // raised.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      char c = text[i++];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      in = std::mbstate_t{};
      continue;
    }
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t m =
        std::wcrtomb(buffer, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &state);
    // The upper-case form may have no encoding in this locale; the original bytes are kept then.
    if (m == static_cast<std::size_t>(-1))
      out.append(text.substr(i, n));
    else
      out.append(buffer, m);
    i += n;
  }
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  return out;
}

std::array<std::array<std::string, 12>, 7> gUpperMonthNames;
bool gUpperReady = false;
std::mutex gUpperLock;

// The upper-cased month names, made on first use (or again by InitMonthNames).
const std::array<std::array<std::string, 12>, 7>& UpperMonthNames() {
  // Guards the making of the table only; callers read the returned reference after the lock is
  // gone.
  std::lock_guard<std::mutex> guard(gUpperLock);
  if (!gUpperReady) {
    for (int r = 0; r < 7; ++r) {
      for (int m = 0; m < 12; ++m) gUpperMonthNames[r][m] = LocaleUpper(gMonthNames[r][m]);
    }
    gUpperReady = true;
  }
  return gUpperMonthNames;
}

struct TZoneRow {
  const char* Name;
  int Hours;
};

// Names are upper case and compared exactly, so callers pass upper-cased tokens. Offsets are whole
// hours, east positive.
constexpr TZoneRow kZones[] = {
    {"IDLW", -12}, {"NT", -11}, {"AHST", -10}, {"CAT", -10}, {"HST", -10}, {"EAST", -10},
    {"YST", -9},   {"HDT", -9}, {"PST", -8},   {"YDT", -8},  {"MST", -7},  {"PDT", -7},
    {"CST", -6},   {"MDT", -6}, {"EST", -5},   {"CDT", -5},  {"AST", -4},  {"EDT", -4},
    {"ADT", -3},   {"AT", -2},  {"WAT", -1},   {"BST", -1},  {"UT", 0},    {"UTC", 0},
    {"GMT", 0},    {"WET", 0},  {"CET", 1},    {"FWT", 1},   {"MET", 1},   {"MEWT", 1},
    {"SWT", 1},    {"EET", 2},  {"MEST", 2},   {"MESZ", 2},  {"SST", 2},   {"FST", 2},
    {"CEST", 2},   {"BT", 3},   {"ZP4", 4},    {"ZP5", 5},   {"ZP6", 6},   {"WAST", 7},
    {"CCT", 8},    {"WADT", 8}, {"JST", 9},    {"GST", 10},  {"EADT", 11}, {"IDLE", 12},
    {"NZST", 12},  {"NZT", 12}, {"NZDT", 13},
};

// Decimal value of a whole token (optional sign, digits), 0 when it is not a number or does not
// fit 32 bits.
int DecimalValue(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    // Stops long digit runs before 64 bits can overflow, yet lets 2147483648 through, because with
    // a minus sign it still fits; the check after the loop refuses it as a positive number.
    if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<int>(value);
}

}  // namespace

// --- date-time value -------------------------------------------------------------------------

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

double EncodeTimeOfDay(int hour, int minute, int second, int millisecond) {
  return ((static_cast<double>(hour) * 60.0 + minute) * 60.0 + second) * 1000.0 / kMsPerDay +
         millisecond / kMsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  const std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  const std::int64_t y = year + FloorDiv(m0, 12);
  // Month 0 gives m0 = -1, which floors to year -1 and month 12: December of the year before. The
  // day is added as a plain number afterwards, so it carries over month ends by itself.
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  const std::int64_t days = DaysFromCivil(y, m, 1) + day - 1 - kEpochShift;
  // The time is added before the epoch too: 1899-12-29 06:00 is -1 + 0.25 = -0.75, whose floor is
  // still the right day.
  return TDateTime(static_cast<double>(days) + EncodeTimeOfDay(hour, minute, second, millisecond));
}

TDateTimeFields DecodeDateTime(TDateTime value) {
  double v = value.Value;
  // Keeps the millisecond count well inside 64 bits for any input.
  if (!std::isfinite(v)) v = 0.0;
  if (v > 1e9) v = 1e9;
  if (v < -1e9) v = -1e9;
  // Rounds the whole value before splitting it, so a time just short of midnight carries into the
  // next day instead of showing 60 seconds.
  const auto ms = static_cast<std::int64_t>(std::llround(v * kMsPerDay));
  const std::int64_t days = FloorDiv(ms, 86400000);
  std::int64_t rest = ms - days * 86400000;
  TDateTimeFields f;
  CivilFromDays(days + kEpochShift, f.Year, f.Month, f.Day);
  f.Millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  f.Second = static_cast<int>(rest % 60);
  rest /= 60;
  f.Minute = static_cast<int>(rest % 60);
  f.Hour = static_cast<int>(rest / 60);
  // 1899-12-30 was a Saturday.
  f.DayOfWeek = static_cast<int>((days % 7 + 7 + 6) % 7) + 1;
  return f;
}

TDateTime NowLocal() {
  // One clock reading supplies both the seconds and the milliseconds, so the two cannot disagree.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
}

// --- names -----------------------------------------------------------------------------------

const std::array<std::string, 7>& MailDayNames() {
  static const std::array<std::string, 7> names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return names;
}

const std::array<std::array<std::string, 12>, 7>& MailMonthNames() {
  return gMonthNames;
}

void InitMonthNames() {
  // The locale object is made once and kept for later LocaleUpper calls. If it cannot be made, row
  // 0 keeps its English names.
  if (gUserLocale == static_cast<locale_t>(0)) {
    gUserLocale = newlocale(LC_CTYPE_MASK | LC_TIME_MASK, "", static_cast<locale_t>(0));
  }
  if (gUserLocale != static_cast<locale_t>(0)) {
    for (int m = 0; m < 12; ++m) {
      const char* name = nl_langinfo_l(static_cast<nl_item>(ABMON_1 + m), gUserLocale);
      if (name != nullptr && *name != '\0') gMonthNames[0][m] = name;
    }
  }
  {
    // The lock is held for this block only: UpperMonthNames below takes the same mutex, which is
    // not recursive, and would deadlock.
    std::lock_guard<std::mutex> guard(gUpperLock);
    gUpperReady = false;
  }
  UpperMonthNames();
}

// --- zone ------------------------------------------------------------------------------------

int LocalZoneMinutes() {
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::string LocalZoneText() {
  const int minutes = LocalZoneMinutes();
  // Hours and minutes are split from the magnitude because both would carry a minus sign
  // otherwise: -330 would print as -05 and -30.
  const int magnitude = std::abs(minutes);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%.2d%.2d", minutes < 0 ? "-" : "+", magnitude / 60,
                magnitude % 60);
  return buffer;
}

// --- writing and reading dates ---------------------------------------------------------------

std::string MailDateTime(TDateTime value) {
  const TDateTimeFields f = DecodeDateTime(value);
  char buffer[96];
  // Takes row 1, not row 0, because mail dates are English whatever the locale. The weekday and
  // month fields count from 1, hence the - 1.
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %.4d %.2d:%.2d:%.2d %s",
                MailDayNames()[f.DayOfWeek - 1].c_str(), f.Day, gMonthNames[1][f.Month - 1].c_str(),
                f.Year, f.Hour, f.Minute, f.Second, LocalZoneText().c_str());
  return buffer;
}

bool ParseZoneText(std::string_view token, int& minutes) {
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    if (token == "-0000") {
      minutes = LocalZoneMinutes();
    } else if (token.size() > 4) {
      // More than 4 bytes guarantees two digits at each position: "-0330" gives 3 * 60 + 30 = 210,
      // then -210.
      const int hours = DecimalValue(token.substr(1, 2));
      const int mins = DecimalValue(token.substr(3, 2));
      const int offset = hours * 60 + mins;
      minutes = token[0] == '-' ? -offset : offset;
    }
    // A short signed token is a zone without an offset: the zone found so far stays.
    return true;
  }
  for (const TZoneRow& row : kZones) {
    if (token == row.Name) {
      minutes = row.Hours * 60;
      return true;
    }
  }
  return false;
}

int MonthFromName(std::string_view token) {
  // Token and table go through the same upper-casing, so bytes the locale cannot decode still
  // compare equal.
  const std::string upper = LocaleUpper(token);
  const auto& names = UpperMonthNames();
  for (int m = 0; m < 12; ++m) {
    for (int r = 0; r < 7; ++r) {
      if (!names[r][m].empty() && names[r][m] == upper) return m + 1;
    }
  }
  return 0;
}

double ParseTimeOfDay(std::string_view token) {
  // Keeps two characters after the last colon: "09:05:03.250" becomes "09:05:03".
  const std::size_t last = token.rfind(':');
  if (last != std::string_view::npos && token.size() - last - 1 > 2) {
    token = token.substr(0, last + 3);
  }
  int fields[3] = {0, 0, 0};
  int count = 0;
  std::size_t i = 0;
  while (true) {
    if (count == 3) return -1;
    std::size_t digits = 0;
    int value = 0;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
      // Four digits at most keep value far from overflow; the range check below does the real
      // limiting.
      if (++digits > 4) return -1;
      value = value * 10 + (token[i++] - '0');
    }
    if (digits == 0) return -1;
    fields[count++] = value;
    if (i == token.size()) break;
    if (token[i] != ':') return -1;
    ++i;
  }
  if (count < 2) return -1;
  if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return -1;
  return EncodeTimeOfDay(fields[0], fields[1], fields[2]);
}

TDateTime ParseMailDateTime(std::string_view text) {
  if (text.empty()) return TDateTime(0.0);
  // Hyphens separate date parts but also sign a zone. One after a space is parked as #, the others
  // become spaces, then it is restored: "7-Jan-2024 09:05:03 -0500" becomes "7 Jan 2024 09:05:03
  // -0500".
  std::string rest = ReplaceAll(text, " -", " #");
  rest = ReplaceAll(rest, "-", " ");
  rest = ReplaceAll(rest, " #", " -");

  int day = 0;
  int month = 0;
  int year = 0;
  std::int64_t zone = 0;
  double time = 0.0;
  // FetchItem shortens the text on every round, so the loop ends.
  while (!rest.empty()) {
    const std::string token = UpperAscii(FetchItem(rest, " "));
    // The sentinel tells a zone that carries an offset from one that leaves it alone.
    int zoneMinutes = std::numeric_limits<int>::min();
    // Zones are tried before numbers, since DecimalValue would read "+0100" as 100, which could
    // pass for a year.
    if (ParseZoneText(token, zoneMinutes)) {
      if (zoneMinutes != std::numeric_limits<int>::min()) zone = zoneMinutes;
      continue;
    }
    const int value = DecimalValue(token);
    if (value > 0 && value < 32 && day == 0) {
      day = value;
      continue;
    }
    // A number of 12 or less is taken as the year only once the month is known.
    if (value > 0 && year == 0 && (month != 0 || value > 12)) {
      year = static_cast<std::uint16_t>(value);
      // Short years: 24 becomes 2024, 99 becomes 1999 and 124 becomes 2024; from 1000 up they stay
      // as written.
      if (year < 32) year += 2000;
      if (year < 1000) year += 1900;
      continue;
    }
    const std::size_t firstColon = token.find(':');
    if (firstColon != std::string::npos && token.rfind(':') > firstColon) {
      const double t = ParseTimeOfDay(token);
      if (t != -1) time = t;
      continue;
    }
    // Adds an hour to the zone found so far, so it works after the zone name: MST then DST gives
    // -420 + 60 = -360. A later zone would replace the sum.
    if (token == "DST") {
      zone += 60;
      continue;
    }
    const int m = MonthFromName(token);
    if (m != 0 && month == 0) month = m;
  }

  // Year and month are settled before the day, whose clamp depends on both: 30 February 2024
  // becomes the 29th.
  if (year == 0) year = 1980;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (day == 0) day = 1;
  if (day > DaysInMonth(year, month)) day = DaysInMonth(year, month);

  double result = EncodeDateTime(year, month, day).Value + time;
  // Minutes the sender's zone lies east of the local one, to be subtracted. 09:05:03 +0100 read at
  // -0500 gives 60 + 300 = 360, a quarter of a day, hence 03:05:03 local. A header without a zone
  // counts as UTC.
  const std::int64_t d = zone - LocalZoneMinutes();
  result -= static_cast<double>(d / 1440);
  const std::int64_t remainder = d % 1440;
  const std::int64_t magnitude = remainder < 0 ? -remainder : remainder;
  const double shift =
      EncodeTimeOfDay(static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60), 0);
  // The remainder has the sign of d, so a sender west of the local zone gets the shift added.
  result -= remainder < 0 ? -shift : shift;
  return TDateTime(result);
}

}  // namespace qvx
