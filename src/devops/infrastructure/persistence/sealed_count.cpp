/*
 * Builds one SELECT that adds up, over the given columns, the values that carry the sealed prefix
 * but not the given fingerprint. Values without the prefix are not counted.
 */
#include "devops/infrastructure/persistence/sealed_count.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/model/generic.h"
#include "base/orm/mapper.h"
#include "base/utils/secret_box.h"

namespace persistence {

// columns must name at least one column, or SUM has no argument.
utils::Result<std::int64_t> CountSealedElsewhere(std::string_view table,
                                                 std::initializer_list<std::string_view> columns,
                                                 std::string_view fingerprint) {
  // Bound values only view their text, which must outlive the statement.
  const std::string anyKey = std::string(utils::SecretBox::kPrefix) + "%";
  const std::string thisKey =
      std::string(utils::SecretBox::kPrefix) + std::string(fingerprint) + ":%";
  std::string terms;
  std::vector<orm::Value> params;
  for (std::string_view column : columns) {
    const std::string c = orm::Quote(column);
    if (!terms.empty()) terms += " + ";
    // Each term is 1 or 0 and takes two parameters, so a row with one foreign value and one plain
    // value adds 1 + 0 = 1.
    terms += fmt::format("({0} LIKE ? AND {0} NOT LIKE ?)", c);
    params.push_back(orm::Codec<std::string>::ToValue(anyKey));
    params.push_back(orm::Codec<std::string>::ToValue(thisKey));
  }
  // SUM over an empty table is NULL, hence COALESCE; the cast turns its decimal into the integer
  // the cell expects.
  const std::string sql =
      "SELECT CAST(COALESCE(SUM(" + terms + "), 0) AS SIGNED) FROM " + orm::Quote(table);
  std::vector<orm::Cell> count(1);
  count[0].kind = orm::Cell::Kind::Int;
  std::int64_t total = 0;
  utils::Err err = model::detail::Read(
      [&](orm::Conn& conn) { return conn.Query(sql, params, count, [&] { total = count[0].i; }); });
  if (err) return *err;
  return total;
}

}  // namespace persistence
