/*
 * Checks times held as microseconds since 1970 plus a zone offset, their RFC 3339 text in both
 * directions, and the calendar arithmetic between dates and day numbers. The offset changes only
 * how a moment is written, never the moment itself. Fixed tables cover the edges, and a sweep over
 * 800 years checks that both day conversions undo each other.
 */
#include "base/utils/datetime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(DateTime, NowIsCloseToTheClockAndCarriesTheZone) {
  const auto utc = utils::DateTime::Now(false);
  EXPECT_EQ(utc.OffsetSeconds, 0);
  // One second of slack, as the clock may tick between the two readings.
  EXPECT_LE(std::llabs(utc.UnixMicros / 1000000 - static_cast<long long>(std::time(nullptr))), 1);
  EXPECT_EQ(utc.Rfc3339().back(), 'Z');
  const auto local = utils::DateTime::Now(true);
  std::time_t t = local.UnixMicros / 1000000;
  std::tm parts{};
  // Asks for the zone at the very moment Now returned, so daylight saving is the same on both
  // sides.
  localtime_r(&t, &parts);
  EXPECT_EQ(local.OffsetSeconds, parts.tm_gmtoff);
}

TEST(DateTime, Rfc3339) {
  const struct {
    utils::DateTime in;
    const char* out;
  } cases[] = {
      {{951782400LL * 1000000, 0}, "2000-02-29T00:00:00Z"},
      {{951782400LL * 1000000 + 100000, 3600}, "2000-02-29T01:00:00.1+01:00"},
      {{253402300799LL * 1000000 + 999999, 0}, "9999-12-31T23:59:59.999999Z"},
      {{0, -(9 * 3600 + 30 * 60)}, "1969-12-31T14:30:00-09:30"},
  };
  // In the second case 3600 moves the shown hour from 00 to 01, and 100000 microseconds print as
  // ".1", without trailing zeros.
  for (const auto& c : cases) EXPECT_EQ(c.in.Rfc3339(), c.out);
}

}  // namespace

TEST(DateTime, ParseRfc3339Table) {
  const struct {
    const char* text;
    std::int64_t unixMicros;
    std::int32_t offset;
  } good[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-05-06T07:08:09Z", 1714979289000000, 0},
      {"2024-05-06T09:08:09+02:00", 1714979289000000, 7200},
      {"2024-05-06T01:38:09-05:30", 1714979289000000, -19800},
      {"2024-02-29T23:59:59.25Z", 1709251199250000, 0},
      {"1969-12-31T23:59:59Z", -1000000, 0},
  };
  for (const auto& c : good) {
    auto dt = utils::DateTime::ParseRfc3339(c.text);
    ASSERT_TRUE(dt) << c.text;
    // The zone is taken out of the moment: 09:08:09+02:00 and 01:38:09-05:30 both give the value
    // of 07:08:09Z.
    EXPECT_EQ(dt->UnixMicros, c.unixMicros) << c.text;
    EXPECT_EQ(dt->OffsetSeconds, c.offset) << c.text;
    EXPECT_EQ(dt->Rfc3339(), c.text);
  }
  for (const char* bad :
       {"", "2024-05-06", "2024-05-06T07:08:09", "2024-05-06 07:08:09Z", "2024-13-06T07:08:09Z",
        "2024-05-06T24:08:09Z", "2024-05-06T07:08:09+2", "2024-05-06T07:08:09Zx",
        "2024-05-06T07:08:09.Z", "x024-05-06T07:08:09Z"}) {
    EXPECT_FALSE(utils::DateTime::ParseRfc3339(bad)) << bad;
  }
}

namespace {

TEST(CivilDays, MatchesKnownDatesBothWays) {
  struct Case {
    utils::CivilDate date;
    std::int64_t days;
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},   {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},   {{1900, 3, 1}, -25508}, {{2038, 1, 19}, 24855},
      {{1, 1, 1}, -719162},    {{0, 3, 1}, -719468},   {{9999, 12, 31}, 2932896},
      {{2024, 12, 31}, 20088}, {{2100, 2, 28}, 47540}, {{2100, 3, 1}, 47541},
  };
  // Day 0 is 1970-01-01. February 28 and March 1 of 2100 are one day apart, since 2100 is no leap
  // year.
  for (const Case& c : cases) {
    EXPECT_EQ(utils::DaysFromCivil(c.date), c.days) << c.date.Year << "-" << c.date.Month;
    const utils::CivilDate back = utils::CivilFromDays(c.days);
    EXPECT_EQ(back.Year, c.date.Year) << c.days;
    EXPECT_EQ(back.Month, c.date.Month) << c.days;
    EXPECT_EQ(back.Day, c.date.Day) << c.days;
  }
}

TEST(CivilDays, RoundTripsEveryDayOfFourCenturies) {
  // 146097 days are 400 Gregorian years, 400 * 365 + 97 leap days, after which the calendar
  // repeats.
  for (std::int64_t d = -146097; d <= 146097; ++d) {
    const utils::CivilDate date = utils::CivilFromDays(d);
    ASSERT_EQ(utils::DaysFromCivil(date), d);
    const utils::CivilDate next = utils::CivilFromDays(d + 1);
    ASSERT_TRUE(next.Day == date.Day + 1 || next.Day == 1) << d;
  }
}

TEST(CivilDays, ADayPastTheMonthEndCountsOn) {
  // February 2023 has 28 days, so day 31 lies three days past its end.
  EXPECT_EQ(utils::DaysFromCivil({2023, 2, 31}), utils::DaysFromCivil({2023, 3, 3}));
  EXPECT_EQ(utils::DaysFromCivil({2024, 4, 31}), utils::DaysFromCivil({2024, 5, 1}));
}

TEST(FloorDiv, RoundsTowardMinusInfinity) {
  // Each row is dividend, divisor, quotient. Plain division would give -3 for -7 / 2 and 0 for -1
  // / 86400, which would put the second before 1970 into the wrong day.
  const std::int64_t cases[][3] = {{7, 2, 3}, {-7, 2, -4}, {-8, 2, -4}, {0, 5, 0}, {-1, 86400, -1}};
  for (const auto& c : cases) EXPECT_EQ(utils::FloorDiv(c[0], c[1]), c[2]) << c[0];
}

}  // namespace
