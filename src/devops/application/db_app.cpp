/*
 * Manages the registered databases, their cached connection pools and the SQL text that accounts
 * save for them. Save fills in defaults, tests the connection on a copy of the record, seals a
 * newly given password and only then writes the row. Save and Delete drop the cached instance
 * after the write, so that the next GetDbInstance call works from the current row. The service
 * objects hold only references to their repositories; the pools live in the db registry.
 */
#include "devops/application/db_app.h"

#include <stdexcept>
#include <string>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/view_copy.h"
#include "base/utils/secret_box.h"
#include "devops/infrastructure/db/db.h"
#include "devops/infrastructure/persistence/db_repo.h"
#include "devops/infrastructure/persistence/db_sql_repo.h"

namespace application {
namespace {

constexpr std::string_view kNoDb = "数据库信息不存在";
constexpr std::string_view kConnectFailed = "数据库连接失败: %s";
constexpr std::string_view kPasswordRequired = "修改地址、端口或用户名时必须重新输入密码";
constexpr int kDefaultPort = 3306;

// What the form may leave out, and what no dial could use.
void Normalize(entity::Db& db) {
  if (db.Type.empty()) db.Type = "mysql";
  biz::IsTrue(db.Type == "mysql", "不支持的数据库类型: %s", db.Type);
  if (db.Network.empty()) db.Network = "tcp";
  biz::IsTrue(db.Network == "tcp" || db.Network == "unix", "不支持的连接方式: %s", db.Network);
  if (db.Network == "tcp" && db.Port == 0) db.Port = kDefaultPort;
}

// Expects a record that went through Normalize, where a TCP port of 0 has become 3306. Ports such
// as -1 or 65536 are refused here; a Unix socket's port is not looked at.
utils::Err CheckAddress(const entity::Db& db) {
  if (db.Host.empty())
    return utils::Error{db.Network == "unix" ? "empty socket path" : "empty host"};
  if (db.Network == "tcp" && (db.Port < 1 || db.Port > 65535)) {
    return utils::Error{"invalid port " + std::to_string(db.Port) + " (1 to 65535)"};
  }
  return {};
}

// Moving from port 3306 to 3307 makes this false, so the password must be typed again; changing
// only Database does not.
bool SameAccount(const entity::Db& sent, const entity::Db& stored) {
  return sent.Host == stored.Host && sent.Port == stored.Port && sent.Username == stored.Username;
}

std::string Sealed(const std::string& password) {
  const auto& box = utils::DefaultSecretBox();
  // Never store a database password in the clear for want of a key.
  if (!box) throw std::runtime_error("no secret key loaded: database password not stored");
  auto sealed = box->Seal(password);
  if (!sealed)
    throw std::runtime_error("database password not encrypted: " + sealed.Failure().Text);
  return std::move(*sealed);
}

}  // namespace

const dbApp Db(persistence::DbDao, persistence::DbSqlDao);

void CheckCachedDbs(std::chrono::milliseconds every) {
  db::CheckRecords(
      [](std::uint64_t id) -> std::optional<std::string> {
        // Only these columns are loaded, so a change to any other column cannot show in the result
        // of RecordSource and does not close a cached instance.
        auto stored = persistence::DbDao.GetById(
            id, {"Type", "Network", "Host", "Port", "Username", "Password", "Database"});
        if (!stored) return std::nullopt;
        return db::RecordSource(*stored);
      },
      every);
}

model::PageResult<vo::SelectDataDbVO> dbApp::GetPageList(
    const entity::Db& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy,
    const std::vector<std::uint64_t>* onlyIds) const {
  return model::PageOf<vo::SelectDataDbVO>(dbRepo.GetDbList(condition, page, orderBy, onlyIds));
}

utils::Err dbApp::GetDbBy(entity::Db& condition,
                          std::initializer_list<std::string_view> cols) const {
  return dbRepo.GetDb(condition, cols);
}

std::optional<entity::Db> dbApp::GetById(std::uint64_t id,
                                         std::initializer_list<std::string_view> cols) const {
  return dbRepo.GetById(id, cols);
}

std::shared_ptr<db::DbInstance> dbApp::GetDbInstance(std::uint64_t id) const {
  auto instance =
      db::GetDbInstance(id, [this](std::uint64_t dbId) { return dbRepo.GetById(dbId); });
  if (!instance) {
    const utils::Error& failure = instance.Failure();
    throw biz::BizError(400, failure.Text, failure.Cause);
  }
  return std::move(*instance);
}

void dbApp::Save(entity::Db& db) const {
  // Must come before SameAccount: a TCP form that leaves out the port then compares as 3306 and
  // matches a stored 3306.
  Normalize(db);
  entity::Db probe = db;
  if (db.Id != 0) {
    auto stored = dbRepo.GetById(db.Id);
    biz::NotNil(stored, kNoDb);
    if (db.Password.empty()) {
      // The stored password only ever goes to the account it was given for.
      biz::IsTrue(SameAccount(db, *stored), kPasswordRequired);
      // Goes into the copy only. In db it would no longer be empty, and the step below would seal
      // the stored value a second time.
      probe.Password = stored->Password;
    }
  }
  utils::Err err = CheckAddress(probe);
  if (!err) err = db::TestConn(probe);
  if (err) biz::IsTrue(false, kConnectFailed, err->Text);

  // Sealed after the test, which used the copy holding the password as typed. If sealing throws,
  // nothing has been written.
  if (!db.Password.empty()) db.Password = Sealed(db.Password);
  err = db.Id != 0 ? dbRepo.Update(db) : dbRepo.Create(db);
  biz::ErrIsNil(err, "保存数据库失败");
  // Dropped after the write, because a request arriving between an earlier drop and the write
  // could cache a pool opened from the old row.
  db::DropDbInstance(db.Id);
}

void dbApp::Delete(std::uint64_t id) const {
  biz::ErrIsNil(dbRepo.DeleteWithSql(id), "删除数据库失败");
  // Reached only when the rows are gone; a failed delete raises above and leaves the cached
  // instance in use.
  db::DropDbInstance(id);
}

std::optional<entity::DbSql> dbApp::GetSql(std::uint64_t dbId, std::uint64_t accountId,
                                           int type) const {
  return sqlRepo.Find(dbId, accountId, type);
}

void dbApp::SaveSql(std::uint64_t dbId, const model::LoginAccount* account, int type,
                    std::string sql) const {
  entity::Db stored;
  stored.Id = dbId;
  biz::ErrIsNil(dbRepo.GetDb(stored, {"Id"}), "该数据库信息不存在");
  // Text saved without an account goes under owner 0, where GetSql finds it with an accountId of
  // 0.
  const std::uint64_t owner = account != nullptr ? account->Id : 0;
  // Starting from the row already there makes a second save replace the text instead of adding
  // another row.
  entity::DbSql row = sqlRepo.Find(dbId, owner, type).value_or(entity::DbSql{});
  row.DbId = dbId;
  row.CreatorId = owner;
  row.Type = type;
  row.SetBaseInfo(account);
  row.Sql = std::move(sql);
  // The answer is the same either way.
  if (utils::Err err = sqlRepo.Save(row)) global::Log->Error("保存sql内容失败: " + err->Text);
}

}  // namespace application
