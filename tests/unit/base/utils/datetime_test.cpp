#include "base/utils/datetime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(DateTime, NowIsCloseToTheClockAndCarriesTheZone) {
  const auto utc = utils::DateTime::Now(false);
  EXPECT_EQ(utc.OffsetSeconds, 0);
  EXPECT_LE(std::llabs(utc.UnixMicros / 1000000 - static_cast<long long>(std::time(nullptr))), 1);
  EXPECT_EQ(utc.Rfc3339().back(), 'Z');
  const auto local = utils::DateTime::Now(true);
  std::time_t t = local.UnixMicros / 1000000;
  std::tm parts{};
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
  for (const auto& c : cases) EXPECT_EQ(c.in.Rfc3339(), c.out);
}

}  // namespace
