#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/utils/error.h"
#include "devops/domain/entity/account.h"

namespace repository {

/// Reads and writes of the account table.
class Account {
 public:
  virtual ~Account() = default;

  /// Fills condition from the first account, in id order, matching its non-empty
  /// fields, reading only the named fields (all when none are named); "record not
  /// found" when none matches, the database's text on a failure.
  virtual utils::Err GetAccount(entity::Account& condition,
                                std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Every account matching the non-empty fields of condition, in id order, with the
  /// named fields read (all when none are named).
  virtual utils::Result<std::vector<entity::Account>> ListAccounts(
      const entity::Account& condition,
      std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Inserts the account; its new id is written back.
  virtual utils::Err Create(entity::Account& account) const = 0;

  /// Writes the non-empty fields of the account into the row with its id.
  virtual utils::Err UpdateById(const entity::Account& account) const = 0;

  /// The same, writing also the named fields when they hold zero (to clear them).
  virtual utils::Err UpdateById(const entity::Account& account,
                                std::initializer_list<std::string_view> written) const = 0;

  /// Records step as the account's last accepted TOTP step when it is later than the
  /// stored one: true when it was (the code is now used up), false when another request
  /// got there first or the account is gone.
  virtual utils::Result<bool> ClaimTotpStep(std::uint64_t id, std::int64_t step) const = 0;
};

}  // namespace repository
