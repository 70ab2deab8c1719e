#pragma once

#include <boost/describe.hpp>
#include <string>

namespace form {

/// The body of a SQL save; keys are the field names, matched without regard to case,
/// and the operation log shows them as "Sql" and "Type".
struct DbSqlSaveForm {
  static constexpr bool kJsonFieldNames = true;

  std::string Sql;
  int Type = 0;
};
BOOST_DESCRIBE_STRUCT(DbSqlSaveForm, (), (Sql, Type))

}  // namespace form
