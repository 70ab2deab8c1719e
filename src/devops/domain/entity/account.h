#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model/model.h"

namespace entity {

/// An operator of the console, one row of t_account. Password holds an argon2id hash
/// (or, for rows written by hand, the password as typed). TotpSecret (the second factor
/// in use) and TotpPending (one awaiting its first code) hold sealed secrets;
/// TotpLastStep is the last time step a code was accepted for. None of these is ever
/// written to JSON.
struct Account : model::Model {
  static constexpr std::string_view kJsonHidden[] = {"Password", "TotpSecret", "TotpPending",
                                                     "TotpLastStep"};

  std::string Username;
  std::string Password;
  std::int8_t Status = 0;
  /// "admin", "operator" or "viewer" (see perm::Role).
  std::string Role;
  /// 1: the account cannot log in and its tokens are refused.
  std::int8_t Disabled = 0;
  std::string TotpSecret;
  std::string TotpPending;
  std::int64_t TotpLastStep = 0;
};
BOOST_DESCRIBE_STRUCT(Account, (model::Model),
                      (Username, Password, Status, Role, Disabled, TotpSecret, TotpPending,
                       TotpLastStep))

}  // namespace entity
