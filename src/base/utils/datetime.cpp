#include "base/utils/datetime.h"

#include <time.h>

#include <cstdio>

namespace utils {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

DateTime DateTime::Now(bool local) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  DateTime dt;
  dt.UnixMicros = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  if (local) {
    tm parts{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &parts);
    dt.OffsetSeconds = static_cast<std::int32_t>(parts.tm_gmtoff);
  }
  return dt;
}

std::string DateTime::Rfc3339() const {
  const std::int64_t shifted = UnixMicros + static_cast<std::int64_t>(OffsetSeconds) * 1000000;
  const std::int64_t secs = FloorDiv(shifted, 1000000);
  const auto micros = static_cast<unsigned>(shifted - secs * 1000000);
  const std::int64_t days = FloorDiv(secs, 86400);
  const auto secOfDay = static_cast<unsigned>(secs - days * 86400);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);

  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y),
                    m, d, secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros != 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, "%06u", micros);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (OffsetSeconds == 0) {
    out += 'Z';
  } else {
    const int off = OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", OffsetSeconds < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace utils
