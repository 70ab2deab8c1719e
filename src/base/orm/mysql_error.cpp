/*
 * Puts the number before the text, except for 0 and 2000 to 2999, which yield text alone.
 */
#include "base/orm/mysql_error.h"

#include <string>

namespace orm {

utils::Error MysqlError(unsigned code, std::string_view text) {
  if (code != 0 && (code < 2000 || code >= 3000)) {
    return utils::Error{"Error " + std::to_string(code) + ": " + std::string(text)};
  }
  return utils::Error{std::string(text)};
}

}  // namespace orm
