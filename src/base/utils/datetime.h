#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

/// A point in time together with the zone offset it is shown in.
struct DateTime {
  std::int64_t UnixMicros = 0;     // since the epoch, UTC
  std::int32_t OffsetSeconds = 0;  // east of UTC; 0 is shown as "Z"

  /// Now, in UTC or in the process's local zone.
  static DateTime Now(bool local);
  /// RFC 3339 with the zone; a fraction only when not zero, trailing zeros dropped.
  std::string Rfc3339() const;
  /// The time of "YYYY-MM-DDTHH:MM:SS" with an optional fraction and "Z" or "+HH:MM";
  /// none for any other text.
  static std::optional<DateTime> ParseRfc3339(std::string_view text);
  bool operator==(const DateTime&) const = default;
};

/// A proleptic Gregorian calendar date.
struct CivilDate {
  int Year = 1970;
  unsigned Month = 1;  // 1..12
  unsigned Day = 1;    // 1..31
};

/// Days since 1970-01-01 of a date; a day past its month's end counts on into the next
/// month. Years within ±32767.
std::int64_t DaysFromCivil(const CivilDate& date);
/// The date a count of days since 1970-01-01 falls on.
CivilDate CivilFromDays(std::int64_t days);
/// a / b rounded toward minus infinity (b > 0).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b);

/// An absent date-time is written as JSON null and stored as NULL.
using OptDateTime = std::optional<DateTime>;

}  // namespace utils
