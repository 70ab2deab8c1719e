#pragma once

#include <cstdint>

#include "base/utils/datetime.h"

namespace orm {

/// A wall-clock reading without a zone, as DATETIME columns hold it.
struct CivilTime {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  std::uint32_t Micros = 0;
  bool operator==(const CivilTime&) const = default;
};

/// The wall clock at offsetSeconds east of UTC showing the instant t.
CivilTime ToCivil(const utils::DateTime& t, std::int32_t offsetSeconds);
/// The instant a wall clock at offsetSeconds shows, carrying that offset.
utils::DateTime FromCivil(const CivilTime& c, std::int32_t offsetSeconds);
/// The process's current offset from UTC in seconds (east positive).
std::int32_t LocalOffsetNow();

}  // namespace orm
