#pragma once

#include <boost/describe.hpp>
#include <string>

namespace form {

/// The body of a login; keys are the field names, matched without regard to case.
struct LoginForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Username;
  std::string Password;
};
BOOST_DESCRIBE_STRUCT(LoginForm, (), (Username, Password))

}  // namespace form
