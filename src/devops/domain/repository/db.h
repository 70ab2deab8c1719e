#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/model/generic.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/domain/entity/db.h"

namespace repository {

/// The registered database table.
class Db {
 public:
  virtual ~Db() = default;

  /// One page of the databases matching the non-empty fields of condition, ordered by
  /// the terms given (else newest id first), with only the fields the list shows read:
  /// Id, Name, Host, Port, Type, Database, CreateTime, Creator, CreatorId (never the user
  /// name, password or transport). Never fails.
  virtual model::PageResult<entity::Db> GetDbList(
      const entity::Db& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const = 0;

  /// Fills condition from the first database, in id order, matching its non-empty
  /// fields, reading only the named fields (all when none are named); "record not
  /// found" when none matches, the database's text on a failure.
  virtual utils::Err GetDb(entity::Db& condition,
                           std::initializer_list<std::string_view> cols = {}) const = 0;

  /// The database with that id, only the named fields read (all when none are named);
  /// none when there is no such row or it cannot be read.
  virtual std::optional<entity::Db> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Every database in id order, with the named fields read (all when none are named).
  virtual utils::Result<std::vector<entity::Db>> ListDbs(
      std::initializer_list<std::string_view> cols = {}) const = 0;
  /// Inserts db with every column and writes its new id back.
  virtual utils::Err Create(entity::Db& db) const = 0;
  /// Writes every field of db into its row except the creation fields, the password
  /// only when db carries one.
  virtual utils::Err Update(const entity::Db& db) const = 0;
  /// Removes the database, every SQL text saved for it and its grants, in one transaction.
  virtual utils::Err DeleteWithSql(std::uint64_t id) const = 0;
  /// How many stored passwords are encrypted under a key other than the one with
  /// `fingerprint`.
  virtual utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const = 0;
};

}  // namespace repository
