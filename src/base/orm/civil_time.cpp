#include "base/orm/civil_time.h"

#include <ctime>

namespace orm {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace

CivilTime ToCivil(const utils::DateTime& t, std::int32_t offsetSeconds) {
  const std::int64_t local = t.UnixMicros + offsetSeconds * kMicrosPerSecond;
  const std::int64_t secs = FloorDiv(local, kMicrosPerSecond);
  const std::int64_t days = FloorDiv(secs, kSecondsPerDay);
  const std::int64_t inDay = secs - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, c.Year, c.Month, c.Day);
  c.Hour = static_cast<int>(inDay / 3600);
  c.Minute = static_cast<int>(inDay / 60 % 60);
  c.Second = static_cast<int>(inDay % 60);
  c.Micros = static_cast<std::uint32_t>(local - secs * kMicrosPerSecond);
  return c;
}

utils::DateTime FromCivil(const CivilTime& c, std::int32_t offsetSeconds) {
  const std::int64_t days =
      DaysFromCivil(c.Year, static_cast<unsigned>(c.Month), static_cast<unsigned>(c.Day));
  const std::int64_t secs =
      days * kSecondsPerDay + c.Hour * 3600 + c.Minute * 60 + c.Second - offsetSeconds;
  return utils::DateTime{secs * kMicrosPerSecond + c.Micros, offsetSeconds};
}

std::int32_t LocalOffsetNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace orm
