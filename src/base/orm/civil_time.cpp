/*
 * Converts between instants, counted in microseconds, and wall-clock readings at a given offset
 * east of UTC. ToCivil adds the offset and then splits the sum; FromCivil builds the seconds and
 * takes the offset away again, so with equal offsets one undoes the other.
 */
#include "base/orm/civil_time.h"

#include <ctime>

namespace orm {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

}  // namespace

CivilTime ToCivil(const utils::DateTime& t, std::int32_t offsetSeconds) {
  const std::int64_t local = t.UnixMicros + offsetSeconds * kMicrosPerSecond;
  // Floor division keeps the remainders non-negative before 1970: local = -1 gives secs = -1, days
  // = -1, inDay = 86399 and Micros = 999999, which reads 23:59:59.999999.
  const std::int64_t secs = utils::FloorDiv(local, kMicrosPerSecond);
  const std::int64_t days = utils::FloorDiv(secs, kSecondsPerDay);
  const std::int64_t inDay = secs - days * kSecondsPerDay;
  const utils::CivilDate date = utils::CivilFromDays(days);
  CivilTime c;
  c.Year = date.Year;
  c.Month = static_cast<int>(date.Month);
  c.Day = static_cast<int>(date.Day);
  c.Hour = static_cast<int>(inDay / 3600);
  c.Minute = static_cast<int>(inDay / 60 % 60);
  c.Second = static_cast<int>(inDay % 60);
  c.Micros = static_cast<std::uint32_t>(local - secs * kMicrosPerSecond);
  return c;
}

utils::DateTime FromCivil(const CivilTime& c, std::int32_t offsetSeconds) {
  const std::int64_t days =
      utils::DaysFromCivil({c.Year, static_cast<unsigned>(c.Month), static_cast<unsigned>(c.Day)});
  const std::int64_t secs =
      days * kSecondsPerDay + c.Hour * 3600 + c.Minute * 60 + c.Second - offsetSeconds;
  return utils::DateTime{secs * kMicrosPerSecond + c.Micros, offsetSeconds};
}

std::int32_t LocalOffsetNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff includes daylight saving in force now, so a later call may return another offset.
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace orm
