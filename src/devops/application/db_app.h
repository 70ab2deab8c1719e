#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/login_account.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/apis/vo/db_vo.h"
#include "devops/domain/entity/db.h"
#include "devops/domain/entity/db_sql.h"
#include "devops/domain/repository/db.h"
#include "devops/domain/repository/db_sql.h"

namespace db {
class DbInstance;
}

namespace application {

/// The registered database service.
class IDb {
 public:
  virtual ~IDb() = default;

  /// One page of the databases matching condition, as list rows.
  virtual model::PageResult<vo::SelectDataDbVO> GetPageList(
      const entity::Db& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const = 0;
  /// Fills condition from the first matching database.
  virtual utils::Err GetDbBy(entity::Db& condition,
                             std::initializer_list<std::string_view> cols = {}) const = 0;
  /// The database with that id; none when missing or unreadable.
  virtual std::optional<entity::Db> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;
  /// The cached pool of the database (opened on first use); raises BizError 400 with the
  /// registry's text and cause when it cannot be had.
  virtual std::shared_ptr<db::DbInstance> GetDbInstance(std::uint64_t id) const = 0;

  /// Registers (Id 0) or edits a database after a connection test, its password sealed;
  /// an edit without a password keeps the stored one only for the same host, port and
  /// user. Drops the cached instance of the id. Raises the form's and the test's texts.
  virtual void Save(entity::Db& db) const = 0;
  /// Removes the database and its saved SQL and drops its cached instance.
  virtual void Delete(std::uint64_t id) const = 0;

  /// The SQL text the account saved for that database under that type; none when there
  /// is none.
  virtual std::optional<entity::DbSql> GetSql(std::uint64_t dbId, std::uint64_t accountId,
                                              int type) const = 0;
  /// Saves the account's SQL text of that database and type, over the one it had. Raises
  /// "该数据库信息不存在" when the database has no row; a failed write is only logged.
  virtual void SaveSql(std::uint64_t dbId, const model::LoginAccount* account, int type,
                       std::string sql) const = 0;
};

class dbApp final : public IDb {
 public:
  constexpr dbApp(const repository::Db& repo, const repository::DbSql& sqls)
      : dbRepo(repo), sqlRepo(sqls) {}

  model::PageResult<vo::SelectDataDbVO> GetPageList(
      const entity::Db& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const override;
  utils::Err GetDbBy(entity::Db& condition,
                     std::initializer_list<std::string_view> cols = {}) const override;
  std::optional<entity::Db> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  std::shared_ptr<db::DbInstance> GetDbInstance(std::uint64_t id) const override;
  void Save(entity::Db& db) const override;
  void Delete(std::uint64_t id) const override;
  std::optional<entity::DbSql> GetSql(std::uint64_t dbId, std::uint64_t accountId,
                                      int type) const override;
  void SaveSql(std::uint64_t dbId, const model::LoginAccount* account, int type,
               std::string sql) const override;

 private:
  const repository::Db& dbRepo;
  const repository::DbSql& sqlRepo;
};

/// The one instance, over persistence::DbDao and persistence::DbSqlDao.
extern const dbApp Db;

/// From now on a cached database instance is compared with its record at most once per
/// `every` (one primary-key lookup) and closed when the record changed or is gone, so an
/// edit through another instance of the service takes effect here too.
void CheckCachedDbs(std::chrono::milliseconds every);

}  // namespace application
