/*
 * Converts between a count of microseconds since the epoch, calendar dates and RFC 3339 text.
 * Formatting shifts the UTC instant by its offset, splits it into a day and a second of the day
 * with FloorDiv, and turns the day into a date. Parsing goes the other way and subtracts the
 * offset to get back to UTC. Nothing is kept between calls, and unacceptable text comes back as an
 * empty optional.
 */
#include "base/utils/datetime.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace utils {
namespace {

// The decimal digits text[at, at + n) as a number; none when any is not a digit.
std::optional<unsigned> Digits(std::string_view text, std::size_t at, std::size_t n) {
  // A range past the end yields none, so callers may ask for fixed positions without checking the
  // length first.
  if (at + n > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[k] - '0');
  }
  return v;
}

}  // namespace

std::int64_t DaysFromCivil(const CivilDate& date) {
  namespace chr = std::chrono;
  // The date is not validated: with a month of 1 to 12, 2023-02-30 becomes 2 March.
  const chr::year_month_day ymd{chr::year{date.Year}, chr::month{date.Month}, chr::day{date.Day}};
  return chr::sys_days{ymd}.time_since_epoch().count();
}

CivilDate CivilFromDays(std::int64_t days) {
  namespace chr = std::chrono;
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so an inexact negative quotient is one too high: -1 / 86400
  // gives 0 and is lowered to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

DateTime DateTime::Now(bool local) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  DateTime dt;
  dt.UnixMicros = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  if (local) {
    tm parts{};
    time_t secs = ts.tv_sec;
    // The offset is the one in force at this instant, daylight saving included; UnixMicros stays
    // UTC.
    localtime_r(&secs, &parts);
    dt.OffsetSeconds = static_cast<std::int32_t>(parts.tm_gmtoff);
  }
  return dt;
}

std::string DateTime::Rfc3339() const {
  // Flooring keeps the parts non-negative before 1970: UnixMicros -1 gives secs -1, micros 999999
  // and day -1, shown as 1969-12-31T23:59:59.999999Z.
  const std::int64_t shifted = UnixMicros + static_cast<std::int64_t>(OffsetSeconds) * 1000000;
  const std::int64_t secs = FloorDiv(shifted, 1000000);
  const auto micros = static_cast<unsigned>(shifted - secs * 1000000);
  const std::int64_t days = FloorDiv(secs, 86400);
  const auto secOfDay = static_cast<unsigned>(secs - days * 86400);
  const CivilDate date = CivilFromDays(days);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", date.Year, date.Month,
                        date.Day, secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros != 0) {
    char frac[24];
    // Padding keeps the leading zeros: 500 becomes "000500", then "0005". As micros is not zero,
    // the trimming stops at a digit.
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

std::optional<DateTime> DateTime::ParseRfc3339(std::string_view t) {
  auto y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2), h = Digits(t, 11, 2),
       mi = Digits(t, 14, 2), s = Digits(t, 17, 2);
  // The seconds' digits prove that the text has 19 characters, so these indexes are in range once
  // the first tests pass.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (at < t.size() && t[at] == '.') {
    // The first digit is worth 100000 microseconds, so ".25" gives 200000 + 50000. After six
    // digits scale is 0 and further ones are read but add nothing.
    std::int64_t scale = 100000;
    std::size_t k = at + 1;
    for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k) {
      micros += (t[k] - '0') * scale;
      scale /= 10;
    }
    if (k == at + 1) return std::nullopt;
    at = k;
  }
  std::int32_t offset = 0;
  // The exact lengths make the zone the last thing in the text and guard the indexing.
  if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    auto oh = Digits(t, at + 1, 2), om = Digits(t, at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t local = DaysFromCivil({static_cast<int>(*y), *mo, *d}) * 86400 + *h * 3600 +
                             *mi * 60 + static_cast<std::int64_t>(*s);
  DateTime dt;
  // 00:30 at +01:00 is 1800 - 3600, or 23:30 UTC the day before.
  dt.UnixMicros = (local - offset) * 1000000 + micros;
  dt.OffsetSeconds = offset;
  return dt;
}

}  // namespace utils
