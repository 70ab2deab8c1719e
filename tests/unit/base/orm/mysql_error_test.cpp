/*
 * Checks that a MySQL error puts its number before the text for the sampled codes from 1 to 1999
 * and from 3000 up, while 0 and 2000 to 2999 leave the text bare.
 */
#include "base/orm/mysql_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MysqlError, NumbersServerErrorsOnly) {
  const std::pair<unsigned, std::string> cases[] = {
      {1064, "Error 1064: bad syntax"},  // the server's
      {1, "Error 1: bad syntax"},
      {1999, "Error 1999: bad syntax"},
      {3024, "Error 3024: bad syntax"},
      {3000, "Error 3000: bad syntax"},
      {2000, "bad syntax"},  // the client library's own
      {2013, "bad syntax"},
      {2999, "bad syntax"},
      {0, "bad syntax"},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(orm::MysqlError(code, "bad syntax").Text, want) << code;
  }
}

}  // namespace
