#include "devops/application/account_admin_app.h"

#include <gtest/gtest.h>

namespace {

TEST(AccountAdmin, PasswordLengthCountsCharacters) {
  struct Case {
    std::string_view password;
    std::size_t chars;
  };
  const Case cases[] = {
      {"", 0},         {"0123456789", 10}, {"九个汉字的新密码啊", 9}, {"十个汉字的新密码啊啊", 10},
      {"ab\xff", 3},    // a stray byte counts once
      {"\xe4\xb8", 2},  // so does a cut sequence, byte by byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(application::PasswordChars(c.password), c.chars) << c.password;
  }
}

}  // namespace
