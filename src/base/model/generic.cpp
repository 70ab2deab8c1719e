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

utils::Err Read(const std::function<utils::Err(orm::Conn&)>& unit) {
  return RunOnDefault(unit);
}

utils::Err Write(const std::function<utils::Err(orm::Conn&)>& stmt) {
  return RunOnDefault([&](orm::Conn& conn) -> utils::Err {
    if (auto err = conn.Simple("START TRANSACTION")) return err;
    utils::Err err = stmt(conn);
    if (!err) err = conn.Simple("COMMIT");
    if (err && !conn.Broken() && conn.Simple("ROLLBACK")) {
      // The session may still hold the transaction open: never hand it out again.
      conn.Discard();
    }
    return err;
  });
}

}  // namespace model::detail
