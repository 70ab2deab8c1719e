#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/utils/error.h"

namespace utils {

/// Receives content in order; an error stops the transfer and is returned.
using ByteSink = std::function<Err(std::string_view)>;
/// Fills up to `cap` bytes at `buf`; 0 ends the content.
using ByteSource = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

}  // namespace utils
