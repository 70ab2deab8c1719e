#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/utils/error.h"

namespace persistence {

/// How many values of the named columns of table are encrypted under a key other than
/// the one with `fingerprint` (each column of each row counts once). Table and column
/// names are the caller's literals; fails with the database's text.
utils::Result<std::int64_t> CountSealedElsewhere(std::string_view table,
                                                 std::initializer_list<std::string_view> columns,
                                                 std::string_view fingerprint);

}  // namespace persistence
