#pragma once

#include <boost/describe.hpp>
#include <string>

namespace form {

/// The body of a login; keys are the field names, matched without regard to case.
struct LoginForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Username;
  std::string Password;
  /// The current code of the account's second factor, when it has one.
  std::string TotpCode;
};
BOOST_DESCRIBE_STRUCT(LoginForm, (), (Username, Password, TotpCode))

/// The body of the second-factor routes: a current code.
struct TotpCodeForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Code;
};
BOOST_DESCRIBE_STRUCT(TotpCodeForm, (), (Code))

}  // namespace form
