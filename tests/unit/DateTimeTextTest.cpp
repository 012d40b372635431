/*
 * Checks the text forms of a time. dateTimeText and parseDateTimeText turn seconds into the C
 * locale's short date and time and back, and isoTimeText gives the local time with its offset from
 * UTC. The parameter cases run every text both ways, so each one checks writing and reading
 * together. The zone tests set TZ and call tzset before formatting, then put the environment back
 * so later tests format as before.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/TimeFormat.h"

namespace qm {
namespace {

// One round trip: the seconds must print as text, and text must read back to the same seconds.
struct TimeCase {
  const char* name;
  std::int64_t seconds;
  std::string text;  // in the C locale
};

class DateTimeTextTest : public ::testing::TestWithParam<TimeCase> {
 protected:
  // The expected texts use the C locale's month/day/year order, so LC_TIME is set to "C" before
  // each case; another locale would give other text.
  void SetUp() override { std::setlocale(LC_TIME, "C"); }
};

TEST_P(DateTimeTextTest, WritesAndReadsBack) {
  EXPECT_EQ(dateTimeText(GetParam().seconds), GetParam().text);
  EXPECT_EQ(parseDateTimeText(GetParam().text), GetParam().seconds);
}

// 1700000000 is 80000 seconds (22 h 13 min 20 s) past the midnight at 1699920000, so the first
// case shows date and time while the second gives the date alone. 4102444800 + 3723 is one hour,
// two minutes and three seconds into the year 2100, which has no two-digit form here.
INSTANTIATE_TEST_SUITE_P(
    CLocale, DateTimeTextTest,
    ::testing::Values(TimeCase{"DateAndTime", 1700000000, "11/14/23 22:13:20"},
                      TimeCase{"MidnightGivesTheDateOnly", 1699920000, "11/14/23"},
                      TimeCase{"OneSecondAfterMidnight", 1699920001, "11/14/23 00:00:01"},
                      TimeCase{"YearOutsideTwoDigitRangeFallsBackToIso", 4102444800 + 3723,
                               "2100-01-01 01:02:03"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DateTimeTextParseTest, OtherTextsDoNotRead) {
  // An hour of 25 and text after a valid time must make the whole parse fail rather than read a
  // prefix.
  for (const char* text : {"", "yesterday", "11/14/23 25:00:00", "11/14/23 22:13:20 junk"})
    EXPECT_EQ(parseDateTimeText(text), std::nullopt) << text;
}

struct IsoCase {
  const char* name;
  const char* zone;
  std::int64_t seconds;
  const char* text;
};

class IsoTimeTextTest : public ::testing::TestWithParam<IsoCase> {
 protected:
  // TZ is cleared and tzset run again so the tests after this one format in the process's default
  // zone.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_P(IsoTimeTextTest, TheLocalTimeWithItsOffset) {
  setenv("TZ", GetParam().zone, 1);
  tzset();
  EXPECT_EQ(isoTimeText(GetParam().seconds), GetParam().text);
}

// 1781345468 is exactly 183 days before 1797156668, so the same wall-clock minute falls in summer
// time in Berlin and gets +02:00 instead of +01:00.
INSTANTIATE_TEST_SUITE_P(Zones, IsoTimeTextTest,
                         ::testing::Values(IsoCase{"Utc", "UTC", 1797156668,
                                                   "2026-12-13 10:11:08+00:00"},
                                           IsoCase{"BerlinInWinter", "Europe/Berlin", 1797156668,
                                                   "2026-12-13 11:11:08+01:00"},
                                           IsoCase{"BerlinInSummer", "Europe/Berlin", 1781345468,
                                                   "2026-06-13 12:11:08+02:00"},
                                           IsoCase{"BehindUtcWithMinutes", "America/St_Johns",
                                                   1797156668, "2026-12-13 06:41:08-03:30"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The local time with its offset from UTC, in every zone: east, west, half hours, summer time.
TEST(IsoTimeTextTest, GivesTheLocalTimeWithItsOffset) {
  struct Case {
    const char* zone;
    std::time_t time;
    const char* expected;
  };
  // These are POSIX TZ rules rather than zone names, and their sign is reversed: "CET-1" is one
  // hour east of UTC and "<-0330>3:30" three and a half hours west. 1782000000 is midnight UTC,
  // two in the morning under the summer rule.
  const Case cases[] = {
      {"UTC0", 1797156668, "2026-12-13 10:11:08+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797156668, "2026-12-13 11:11:08+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782000000, "2026-06-21 02:00:00+02:00"},
      {"<-0330>3:30", 1797156668, "2026-12-13 06:41:08-03:30"},
  };
  // TZ is saved first so that the loop's last zone does not leak into other tests.
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(isoTimeText(c.time), c.expected) << c.zone;
  }
  // If TZ was set before the test it is restored; if not, it is removed again rather than left
  // empty.
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qm
