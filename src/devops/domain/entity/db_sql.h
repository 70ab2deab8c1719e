#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/model/model.h"
#include "base/utils/json_writer.h"

namespace entity {

/// The SQL text an account saved for one database, one row of t_db_sql; the owner is
/// the record's creator. Its database id keeps the key "db_id" in JSON.
struct DbSql : model::Model {
  static constexpr utils::json::Rename kJsonRenames[] = {{"DbId", "db_id"}};

  std::uint64_t DbId = 0;
  int Type = 0;  // the reading endpoint uses 1
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(DbSql, (model::Model), (DbId, Type, Sql))

}  // namespace entity
