#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace form {

/// The body of a grid query: the text, how many rows at most, and the id the client
/// may cancel it by (generated when empty).
struct DbQueryForm {
  std::string Sql;
  std::int64_t MaxRows = 1000;
  std::string QueryId;
};
BOOST_DESCRIBE_STRUCT(DbQueryForm, (), (Sql, MaxRows, QueryId))

}  // namespace form
