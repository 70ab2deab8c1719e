#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/utils/parse.h"

namespace apis {

/// A path parameter read as a signed decimal (an optional sign, digits only, within the
/// 64-bit range); none when it is not one. Callers apply their own range rule.
inline std::optional<std::int64_t> ParsePathId(std::string_view text) {
  return utils::ParseSignedInt<std::int64_t>(text);
}

}  // namespace apis
