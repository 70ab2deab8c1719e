/*
 * Builds the filter, order and paging text of list statements and runs units of work on the pool
 * global::Db. AddInIds and PageTail append values to params in the order they write the marks, so
 * the IN list must be added before the page tail. Read and Write share RunOnDefault, which returns
 * an error while no pool is open.
 */
#include "base/model/generic.h"

#include "base/global/global.h"

namespace model::detail {
namespace {

utils::Err RunOnDefault(const std::function<utils::Err(orm::Conn&)>& unit) {
  const auto& pool = global::Db;
  if (!pool) return utils::Error{"the system database is not open"};
  return pool->Run(unit);
}

}  // namespace

bool AddInIds(std::string& where, std::vector<orm::Value>& params, const std::string& table,
              const InIds& only) {
  // False means no row can match; where and params stay untouched, as MySQL rejects an empty IN
  // ().
  if (only.Ids->empty()) return false;
  where += where.empty() ? " WHERE " : " AND ";
  where += orm::Quote(table) + '.' + orm::Quote(only.Column.Text()) + " IN (";
  for (std::size_t k = 0; k < only.Ids->size(); ++k) {
    where += k == 0 ? "?" : ",?";
    params.push_back(orm::Codec<std::uint64_t>::ToValue((*only.Ids)[k]));
  }
  where += ')';
  return true;
}

std::string PageTail(std::initializer_list<OrderTerm> orderBy, const PageParam& page,
                     std::vector<orm::Value>& params) {
  std::string tail = " ORDER BY ";
  if (orderBy.size() == 0) {
    tail += "id desc";
  } else {
    bool first = true;
    for (const OrderTerm& term : orderBy) {
      if (!first) tail += ',';
      tail += term.Text();
      first = false;
    }
  }
  // Page 3 of size 10 gives LIMIT 10 OFFSET 20; page 1 gives 0 and no OFFSET.
  const std::int64_t offset = page.PageSize * (page.PageNum - 1);
  if (page.PageSize > 0) {
    tail += " LIMIT ?";
    params.push_back(orm::Codec<std::int64_t>::ToValue(page.PageSize));
  }
  if (offset > 0) {
    tail += " OFFSET ?";
    params.push_back(orm::Codec<std::int64_t>::ToValue(offset));
  }
  return tail;
}

utils::Err Read(const std::function<utils::Err(orm::Conn&)>& unit) {
  return RunOnDefault(unit);
}

utils::Err Write(const std::function<utils::Err(orm::Conn&)>& stmt) {
  return RunOnDefault([&](orm::Conn& conn) -> utils::Err {
    if (auto err = conn.Simple("START TRANSACTION")) return err;
    utils::Err err = stmt(conn);
    if (!err) err = conn.Simple("COMMIT");
    // A failed COMMIT also lands here; err still holds that first failure, whatever ROLLBACK
    // returns.
    if (err && !conn.Broken() && conn.Simple("ROLLBACK")) {
      // The session may still hold the transaction open: never hand it out again.
      conn.Discard();
    }
    return err;
  });
}

}  // namespace model::detail
