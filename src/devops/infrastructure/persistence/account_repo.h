/*
 * Declares the database-backed implementation of repository::Account, without data members and
 * shared through the const AccountDao.
 */
#pragma once

#include "devops/domain/repository/account.h"

namespace persistence {

/// The account table through the generic data access; stateless.
class accountRepo final : public repository::Account {
 public:
  constexpr accountRepo() = default;

  utils::Err GetAccount(entity::Account& condition,
                        std::initializer_list<std::string_view> cols = {}) const override;
  utils::Result<std::vector<entity::Account>> ListAccounts(
      const entity::Account& condition,
      std::initializer_list<std::string_view> cols = {}) const override;
  utils::Err Create(entity::Account& account) const override;
  utils::Err UpdateById(const entity::Account& account) const override;
  utils::Err UpdateById(const entity::Account& account,
                        std::initializer_list<std::string_view> written) const override;
  // True for one caller per step: a step equal to or below the stored one is refused, so steps can
  // only move forward.
  utils::Result<bool> ClaimTotpStep(std::uint64_t id, std::int64_t step) const override;
};

/// The one instance.
extern const accountRepo AccountDao;

}  // namespace persistence
