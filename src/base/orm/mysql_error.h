#pragma once

#include <string_view>

#include "base/utils/error.h"

namespace orm {

/// A MySQL failure as it is shown: a server's error (numbers below 2000 or from 3000)
/// as "Error <number>: <text>", the client library's own texts as they read.
utils::Error MysqlError(unsigned code, std::string_view text);

}  // namespace orm
