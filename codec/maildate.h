#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qvx {

// Local date-time: days since 1899-12-30 00:00 with the time of day as the fraction
// (1.25 = 1899-12-31 06:00). The date of a value is floor(Value).
struct TDateTime {
  double Value = 0.0;

  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double value) : Value(value) {}
  constexpr auto operator<=>(const TDateTime&) const = default;
};

// Calendar fields of a date-time. DayOfWeek: 1 = Sunday .. 7 = Saturday.
struct TDateTimeFields {
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfWeek = 0;
};

// Proleptic Gregorian; any field values are accepted and carried arithmetically (month 13 is
// January of the next year, day 0 the last day of the previous month).
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
// Fields of a value, the time rounded to whole milliseconds.
TDateTimeFields DecodeDateTime(TDateTime value);
// Fraction of a day for a time of day.
double EncodeTimeOfDay(int hour, int minute, int second, int millisecond = 0);
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // month 1..12
// The current local date-time (system clock, local zone).
TDateTime NowLocal();

// "Sun".."Sat", Sunday first.
const std::array<std::string, 7>& MailDayNames();
// 7 rows of 12 short month names, January first. Row 0 is the locale's short month names
// (filled by InitMonthNames), row 1 English, rows 2..6 French, French without accents, German,
// Austrian German and Czech as byte strings (ISO-8859-1 in rows 2 and 5, Windows-1250 in 6).
const std::array<std::array<std::string, 12>, 7>& MailMonthNames();
// Fills row 0 from the short month names of the user's locale (LC_TIME from the environment).
// Called once at program start, before any other thread exists.
void InitMonthNames();

// Local offset from UTC in minutes, east positive, with the daylight-saving state now in force.
int LocalZoneMinutes();
// LocalZoneMinutes as sign and four digits: +60 -> "+0100", -330 -> "-0530", 0 -> "+0000".
std::string LocalZoneText();

// RFC 822 date in English whatever the locale, day without leading zero, with the zone in force
// now: "Sun, 7 Jan 2024 09:05:03 +0100".
std::string MailDateTime(TDateTime value);

// Reads a date header value into local time; an empty text gives TDateTime(0). Lenient: any
// text gives some value (missing year 1980, missing month/day 1, day clamped to the month).
TDateTime ParseMailDateTime(std::string_view text);

// Zone token: "+hhmm"/"-hhmm" (longer than 4 bytes), "-0000" (= the local zone), a short signed
// token (accepted, `minutes` left unchanged) or a name of the zone table. True when accepted.
bool ParseZoneText(std::string_view token, int& minutes);

// Month 1..12 when the token (any case) equals a name of any month-name row, else 0.
int MonthFromName(std::string_view token);

// "hh:mm:ss" (fractions of a second cut off) as a fraction of a day, or -1 when it is not a
// time of day.
double ParseTimeOfDay(std::string_view token);

}  // namespace qvx
