#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/model/generic.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/apis/vo/db_vo.h"
#include "devops/domain/entity/db.h"

namespace repository {

/// Reads of the registered database table (the service never writes it).
class Db {
 public:
  virtual ~Db() = default;

  /// One page of the databases matching the non-empty fields of condition, as list
  /// rows, ordered by the terms given (else newest id first). Never fails.
  virtual model::PageResult<vo::SelectDataDbVO> GetDbList(
      const entity::Db& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// Fills condition from the first database, in id order, matching its non-empty
  /// fields, reading only the named fields (all when none are named); "record not
  /// found" when none matches, the database's text on a failure.
  virtual utils::Err GetDb(entity::Db& condition,
                           std::initializer_list<std::string_view> cols = {}) const = 0;

  /// The database with that id, only the named fields read (all when none are named);
  /// none when there is no such row or it cannot be read.
  virtual std::optional<entity::Db> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;
};

}  // namespace repository
