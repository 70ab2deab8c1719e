#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace model {

/// The account a valid token names.
struct LoginAccount {
  std::uint64_t Id = 0;
  std::string Username;
};
BOOST_DESCRIBE_STRUCT(LoginAccount, (), (Id, Username))

}  // namespace model
