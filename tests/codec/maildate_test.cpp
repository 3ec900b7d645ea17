/*
 * Checks the date value, a count of days with the time as a fraction, and its way to and from the
 * text of a mail's Date header. Text is parsed into local time, so the tests fix the zone before
 * they compare. The round trip writes dates in several zones, reads them back and lets Python
 * judge the same lines. The locale test loads other month names and has to load the usual ones
 * again before it ends, because they are shared by the process.
 */
#include "codec/maildate.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// glibc keeps the LOCPATH search list it builds in newlocale() for the life of the process;
// LeakSanitizer would report it at exit after the locale test below.
extern "C" const char* __lsan_default_suppressions() {
  // The sanitizer looks this function up by name, hence the C linkage. The pattern is matched
  // against the functions in a leak's stack.
  return "leak:__argz_add_sep\n";
}

namespace qvx {
namespace {

// Switches the process time zone (and back) so one program can cover several zones.
class TZoneGuard {
 public:
  explicit TZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    // Unset and empty are different states of TZ, so whether it existed is remembered apart from
    // its text.
    had_ = old != nullptr;
    // The text is copied at once, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (had_) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TZoneGuard() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own zone data, so it must be told after the variable is put back,
    // just as after it was changed.
    tzset();
  }
  // A copy would restore the zone a second time, at the wrong moment.
  TZoneGuard(const TZoneGuard&) = delete;
  TZoneGuard& operator=(const TZoneGuard&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// Leaves the milliseconds out, so tests compare to the second.
std::string Show(TDateTime value) {
  const TDateTimeFields f = DecodeDateTime(value);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", f.Year, f.Month, f.Day,
                f.Hour, f.Minute, f.Second);
  return buffer;
}

// Zones: east, west, half hours both ways, daylight saving by rule, all-year daylight saving.
constexpr const char* kZones[] = {
    "UTC0",
    "JST-9",
    "PST8",
    "IST-5:30",
    "NST3:30",
    "Europe/Prague",
    "America/St_Johns",
    "XST-1XDT,0/0,J365/25",
};

TEST(MailDateValue, CalendarConversions) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30).Value, 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1).Value, 2.0);
  EXPECT_EQ(EncodeDateTime(2024, 1, 7).Value, 45298.0);
  EXPECT_EQ(EncodeDateTime(2024, 1, 7, 18).Value, 45298.75);
  // Six hours before day zero is -0.25: the scale runs straight through zero, with no special rule
  // for the fraction of negative values.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 18).Value, -0.25);
  // Month 13 carries into the next January, and in the next line day 0 of March is the last day of
  // February.
  EXPECT_EQ(EncodeDateTime(2023, 13, 1), EncodeDateTime(2024, 1, 1));
  EXPECT_EQ(EncodeDateTime(2024, 3, 0), EncodeDateTime(2024, 2, 29));

  const TDateTimeFields f = DecodeDateTime(EncodeDateTime(2024, 1, 7, 9, 5, 3, 250));
  EXPECT_EQ(f.Year, 2024);
  EXPECT_EQ(f.Month, 1);
  EXPECT_EQ(f.Day, 7);
  EXPECT_EQ(f.Hour, 9);
  EXPECT_EQ(f.Minute, 5);
  EXPECT_EQ(f.Second, 3);
  EXPECT_EQ(f.Millisecond, 250);
  EXPECT_EQ(f.DayOfWeek, 1);  // Sunday
  EXPECT_EQ(Show(TDateTime(-0.25)), "1899-12-29 18:00:00");
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(1899, 12, 30)).DayOfWeek, 7);  // Saturday
  // Not a number decodes as day zero instead of failing.
  EXPECT_EQ(Show(TDateTime(NAN)), "1899-12-30 00:00:00");
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
}

TEST(MailDateZone, LocalZoneText) {
  // TZ counts hours west of Greenwich, so its sign is the reverse of the mail header's: "JST-9" is
  // written "+0900". The last zone is one hour east with daylight saving all year, hence "+0200"
  // on whatever day the test runs.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "+0000"},  {"IST-5:30", "+0530"}, {"NST3:30", "-0330"},
      {"JST-9", "+0900"}, {"PST8", "-0800"},     {"XST-1XDT,0/0,J365/25", "+0200"},
  };
  for (const auto& [zone, text] : cases) {
    SCOPED_TRACE(zone);
    TZoneGuard guard(zone);
    EXPECT_EQ(LocalZoneText(), text);
  }
}

TEST(MailDateWrite, EnglishFieldsWithTheZoneNow) {
  // A zone without daylight saving, because the offset written is the one in force now, not the
  // one at the date.
  TZoneGuard guard("CET-1");
  EXPECT_EQ(MailDateTime(EncodeDateTime(2024, 1, 7, 9, 5, 3)), "Sun, 7 Jan 2024 09:05:03 +0100");
  // The 400 milliseconds are cut off, not rounded up.
  EXPECT_EQ(MailDateTime(EncodeDateTime(2016, 2, 29, 23, 59, 59, 400)),
            "Mon, 29 Feb 2016 23:59:59 +0100");
  EXPECT_EQ(MailDateTime(EncodeDateTime(2023, 12, 31)), "Sun, 31 Dec 2023 00:00:00 +0100");
}

TEST(MailDateParse, Tokens) {
  // 77 is a value that no offset here produces, so it shows whether the output was written.
  int minutes = 77;
  EXPECT_TRUE(ParseZoneText("+0100", minutes));
  EXPECT_EQ(minutes, 60);
  EXPECT_TRUE(ParseZoneText("-0530", minutes));
  EXPECT_EQ(minutes, -330);
  // Text after the four digits is ignored. In the next case the unreadable hours count as zero and
  // the minutes still hold, giving 30.
  EXPECT_TRUE(ParseZoneText("+0100XYZ", minutes));
  EXPECT_EQ(minutes, 60);
  EXPECT_TRUE(ParseZoneText("+AB30", minutes));
  EXPECT_EQ(minutes, 30);
  minutes = 77;
  EXPECT_TRUE(ParseZoneText("+01", minutes));  // a zone without an offset
  EXPECT_EQ(minutes, 77);
  const std::pair<const char*, int> names[] = {{"EST", -300}, {"BST", -60},  {"EAST", -600},
                                               {"GMT", 0},    {"CEST", 120}, {"NZDT", 780},
                                               {"IDLW", -720}};
  for (const auto& [name, expected] : names) {
    EXPECT_TRUE(ParseZoneText(name, minutes)) << name;
    EXPECT_EQ(minutes, expected) << name;
  }
  // Zone names are matched in capitals only, unlike the month names below.
  EXPECT_FALSE(ParseZoneText("est", minutes));
  EXPECT_FALSE(ParseZoneText("XYZ", minutes));
  EXPECT_FALSE(ParseZoneText("", minutes));

  EXPECT_EQ(MonthFromName("jan"), 1);
  EXPECT_EQ(MonthFromName("DEC"), 12);
  EXPECT_EQ(MonthFromName("Okt"), 10);
  EXPECT_EQ(MonthFromName("f\xE9v"), 2);  // French, ISO-8859-1
  EXPECT_EQ(MonthFromName("m\xE4R"), 3);  // Austrian, ASCII letters in any case
  EXPECT_EQ(MonthFromName("Kv\xEC"), 5);  // Czech, Windows-1250
  EXPECT_EQ(MonthFromName("xyz"), 0);
  EXPECT_EQ(MonthFromName(""), 0);

  // A time is a fraction of a day: 09:05:03 is 32703 of 86400 seconds. Fractions of a second are
  // dropped.
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("09:05:03"), (9 * 3600 + 5 * 60 + 3) / 86400.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("09:05:03.999"), (9 * 3600 + 5 * 60 + 3) / 86400.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("9:5:3"), (9 * 3600 + 5 * 60 + 3) / 86400.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("12:00"), 0.5);
  for (const char* bad : {"24:00:00", "12:60:00", "25:61:61", "a:b:c", "1:2:3:4", "::", ""}) {
    // Failure is -1 because 0 is a valid time, midnight.
    EXPECT_EQ(ParseTimeOfDay(bad), -1) << bad;
  }
}

TEST(MailDateParse, DatesInUtc) {
  // An offset east is subtracted: "+9999" is 99 * 60 + 99 = 6039 minutes, or 4 days 4:39, back
  // from 1 January. A following "DST" takes an hour off what EST adds, so 12:00 becomes 16:00 and
  // not 17:00. A missing year becomes 1980, and a day past the end of the month becomes its last
  // day. The literal with \xE9 is split because the "c" after it would be read as another hex
  // digit.
  const std::pair<const char*, const char*> cases[] = {
      {"Sun, 07 Jan 2024 09:05:03 +0100", "2024-01-07 08:05:03"},
      {"7-Jan-24 09:05:03 GMT", "2024-01-07 09:05:03"},
      {"7 Jan 99 10:00:00 GMT", "1999-01-07 10:00:00"},
      {"7 Jan 2024 09:05 GMT", "2024-01-07 00:00:00"},  // one colon: no time
      {"7 Jan", "1980-01-07 00:00:00"},
      {"31 Feb 2023", "2023-02-28 00:00:00"},
      {"31 Feb 2024", "2024-02-29 00:00:00"},
      {"7 Jan 2024 12:00:00 EST", "2024-01-07 17:00:00"},
      {"7 Jan 2024 12:00:00 EST DST", "2024-01-07 16:00:00"},
      {"Mon, 8 Jan 2024 01:00:00 +0200", "2024-01-07 23:00:00"},
      {"Sat, 6 Jan 2024 23:30:00 -0530 (IST)", "2024-01-07 05:00:00"},
      {"7 Okt 2023", "2023-10-07 00:00:00"},
      {"2024 Jan 7", "2024-01-07 00:00:00"},
      {"7 d\xE9"
       "c 2023",
       "2023-12-07 00:00:00"},
      // Any text gives some value.
      {"   ", "1980-01-01 00:00:00"},
      {"25:61:61", "1980-01-01 00:00:00"},
      {"1 Jan 1234567890", "2622-01-01 00:00:00"},  // year kept in 16 bits: 722, then 2622
      {"9999999999 Jan", "1980-01-01 00:00:00"},    // not a 32-bit number
      {"1 Jan 2024 +9999", "2023-12-27 19:21:00"},  // 99 h 99 min east
      {"1 Jan 2024 - + -", "2024-01-01 00:00:00"},
  };
  TZoneGuard guard("UTC0");
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Show(ParseMailDateTime(text)), expected);
  }
  // Empty text gives day zero, whereas blanks alone give 1 January 1980.
  EXPECT_EQ(ParseMailDateTime("").Value, 0.0);
}

TEST(MailDateParse, ShiftsIntoTheLocalZone) {
  const char* text = "Sun, 07 Jan 2024 09:05:03 +0100";
  {
    TZoneGuard guard("CET-1");
    // The text means 08:05:03 UTC; each block below adds its own zone's offset to that.
    EXPECT_EQ(Show(ParseMailDateTime(text)), "2024-01-07 09:05:03");
    // "-0000" is the local zone: no shift.
    EXPECT_EQ(Show(ParseMailDateTime("7 Jan 2024 12:00:00 -0000")), "2024-01-07 12:00:00");
  }
  {
    TZoneGuard guard("EET-2");
    EXPECT_EQ(Show(ParseMailDateTime(text)), "2024-01-07 10:05:03");
  }
  {
    TZoneGuard guard("NST3:30");
    EXPECT_EQ(Show(ParseMailDateTime(text)), "2024-01-07 04:35:03");
  }
}

// Every written date reads back to the same value, and Python's email.utils reads it as the
// same instant; Python also gives the zone offset in force now (daylight saving included).
TEST(MailDateRoundTrip, ReadBackAndPythonAgree) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 missing";
  const TDateTime fixed[] = {
      EncodeDateTime(2024, 1, 7, 9, 5, 3), EncodeDateTime(2024, 7, 1, 23, 59, 59),
      EncodeDateTime(2000, 2, 29, 0, 0, 0), EncodeDateTime(1999, 12, 31, 12, 30, 0)};
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TZoneGuard guard(zone);
    std::vector<TDateTime> values(std::begin(fixed), std::end(fixed));
    // Cut to whole seconds, as the written text carries no milliseconds and could not read back
    // equal.
    const TDateTimeFields now = DecodeDateTime(NowLocal());
    values.push_back(
        EncodeDateTime(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second));

    char path[] = "/tmp/qvx_maildate_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used only to create a unique file; the stream opens it again by name.
    close(fd);
    std::vector<long long> expected;
    {
      // The scope ends before Python starts, so that the stream is flushed and closed by then.
      std::ofstream out(path);
      for (TDateTime v : values) {
        const std::string text = MailDateTime(v);
        // 1e-8 of a day is just under a millisecond, room for rounding but not for a wrong second.
        EXPECT_NEAR(ParseMailDateTime(text).Value, v.Value, 1e-8) << text;
        out << text << "\n";
        // 25569 is the value of 1 January 1970, so this gives Unix seconds of the local time, and
        // taking off the offset gives UTC. The offset of today is used for every date, as
        // MailDateTime writes it.
        expected.push_back(std::llround((v.Value - 25569.0) * 86400.0) - LocalZoneMinutes() * 60LL);
      }
    }
    // The child inherits TZ from the guard. It prints the zone offset first and then one instant
    // for each line, the order in which the output is read below.
    const std::string command =
        std::string(
            "/usr/bin/python3 -c \"import sys, time, email.utils\n"
            "print(time.localtime().tm_gmtoff // 60)\n"
            "for line in open(sys.argv[1]):\n"
            "    print(int(email.utils.parsedate_to_datetime(line.strip()).timestamp()))\" ") +
        path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);

    std::istringstream lines(output);
    long long pythonZone = 0;
    ASSERT_TRUE(lines >> pythonZone) << output;
    EXPECT_EQ(pythonZone, LocalZoneMinutes());
    for (long long instant : expected) {
      long long pythonInstant = 0;
      ASSERT_TRUE(lines >> pythonInstant) << output;
      EXPECT_EQ(pythonInstant, instant);
    }
  }
}

// With Czech as the system language the locale's month names fill row 0 and are read, while
// the written date stays English with colons.
TEST(MailDateLocale, NonEnglishMonthNamesAreReadNotWritten) {
  char dir[] = "/tmp/qvx_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Compiles the locale into the temporary directory, so it need not be installed.
  const std::string build =
      std::string("localedef -i cs_CZ -f UTF-8 ") + dir + "/cs_CZ.UTF-8 >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) {
    std::system((std::string("rm -rf ") + dir).c_str());
    GTEST_SKIP() << "localedef could not build cs_CZ.UTF-8 (package locales)";
  }
  // LOCPATH makes glibc search the new directory, and LC_ALL outranks the other locale variables.
  setenv("LOCPATH", dir, 1);
  setenv("LC_ALL", "cs_CZ.UTF-8", 1);
  InitMonthNames();
  const auto row0 = MailMonthNames()[0];
  // Changing the environment does not touch the names already loaded; the checks below still see
  // the Czech ones.
  unsetenv("LOCPATH");
  setenv("LC_ALL", "C.UTF-8", 1);

  EXPECT_NE(row0[1], "Feb");
  EXPECT_EQ(row0[1], "\xC3\xBAno");           // "úno" in UTF-8
  EXPECT_EQ(MonthFromName("\xC3\x9ANO"), 2);  // "ÚNO": upper-cased in the locale's codeset
  EXPECT_EQ(MonthFromName("\xC3\xBAno"), 2);
  {
    TZoneGuard guard("CET-1");
    EXPECT_EQ(MailDateTime(EncodeDateTime(2024, 2, 7, 9, 5, 3)), "Wed, 7 Feb 2024 09:05:03 +0100");
    EXPECT_EQ(Show(ParseMailDateTime("7 \xC3\xBAno 2024 09:05:03 +0100")), "2024-02-07 09:05:03");
  }
  // The names are read again under the C.UTF-8 set above; otherwise later tests in this process
  // would meet the Czech row.
  InitMonthNames();  // back to the test environment's names
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace qvx
