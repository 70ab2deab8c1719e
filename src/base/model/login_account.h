#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace model {

/// The account a valid token names.
struct LoginAccount {
  std::uint64_t Id = 0;
  std::string Username;
  /// The token only reaches the routes that enrol a second factor (login with
  /// enrolment required and none enrolled yet). Not part of the record's JSON.
  bool EnrolOnly = false;
};
BOOST_DESCRIBE_STRUCT(LoginAccount, (), (Id, Username))

}  // namespace model
