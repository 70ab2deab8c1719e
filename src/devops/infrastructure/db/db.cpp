#include "devops/infrastructure/db/db.h"

#include <mysql.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/utils/secret_box.h"

namespace db {
namespace {

// Texts up to this size are fetched in one go; longer ones are fetched again whole.
constexpr unsigned long kTextChunk = 256;

// The registry: one instance per id, each operation atomic by itself; never locked
// while a pool is opened.
class Cache {
 public:
  std::shared_ptr<DbInstance> Find(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    return it == instances_.end() ? nullptr : it->second;
  }
  void InsertIfAbsent(std::uint64_t id, std::shared_ptr<DbInstance> instance) {
    std::lock_guard lock(mu_);
    instances_.try_emplace(id, std::move(instance));
  }
  void Remove(std::uint64_t id, const DbInstance* instance) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    if (it != instances_.end() && it->second.get() == instance) instances_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<DbInstance>> instances_;
};

Cache& dbCache() {
  static Cache cache;
  return cache;
}

// A server's error with its number; the client's own texts as they read.
utils::Error ClientError(unsigned code, const char* text) {
  if (code != 0 && (code < 2000 || code >= 3000)) {
    return utils::Error{"Error " + std::to_string(code) + ": " + text};
  }
  return utils::Error{text};
}

bool ConnectionTrouble(unsigned code) {
  return code >= 2000 && code < 3000;
}

struct ResultCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultCloser>;

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

std::vector<std::string_view> Labels(MYSQL_RES* meta) {
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string_view> labels;
  labels.reserve(n);
  for (unsigned k = 0; k < n; ++k) labels.emplace_back(fields[k].name, fields[k].name_length);
  return labels;
}

// The client is named by the record's type; its password may be stored encrypted.
utils::Result<orm::Dsn> getDsn(const entity::Db& info) {
  if (info.Type != "mysql") return utils::Error{"no database client named \"" + info.Type + "\""};
  orm::Dsn dsn;
  dsn.User = info.Username;
  if (utils::SecretBox::IsSealed(info.Password)) {
    const auto& box = utils::DefaultSecretBox();
    if (!box) return utils::Error{"the password is stored encrypted but no secret key is loaded"};
    auto plain = box->Open(info.Password);
    if (!plain) return utils::Error{"the stored password cannot be read: " + plain.Failure().Text};
    dsn.Password = std::move(*plain);
  } else {
    dsn.Password = info.Password;
  }
  dsn.Host = info.Host;
  dsn.Port = static_cast<unsigned>(info.Port);
  dsn.Database = info.Database;
  dsn.InitCommand = std::string(kReadOnlySession);
  // The server's own time zone: values read as the server prints them.
  dsn.SetTimeZone = false;
  dsn.ErrorNumbers = true;
  return dsn;
}

// Transports the client knows; anything else cannot be dialled.
utils::Err ApplyNetwork(const entity::Db& info, orm::Dsn& dsn) {
  if (info.Network.empty() || info.Network == "tcp" || info.Network == "tcp4" ||
      info.Network == "tcp6") {
    return {};
  }
  if (info.Network == "unix") {
    dsn.UnixSocket = info.Host;
    return {};
  }
  return utils::Error{"unknown network " + info.Network};
}

std::string_view TrimSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

DbInstance::DbInstance(std::uint64_t id, std::string type, std::shared_ptr<orm::Pool> pool)
    : Id(id), Type(std::move(type)), db(std::move(pool)) {}

void DbInstance::Close() {
  db->SetMaxIdleConns(0);
  dbCache().Remove(Id, this);
}

utils::Err DbInstance::Query(std::string_view sql, RowSink& sink) const {
  auto lease = db->Acquire();
  if (!lease) return lease.Failure();
  MYSQL* m = (*lease)->Raw();
  auto failure = [&]() -> utils::Err {
    const unsigned code = mysql_errno(m);
    if (ConnectionTrouble(code)) (*lease)->Discard();
    return ClientError(code, mysql_error(m));
  };
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return failure();
  ResultPtr res(mysql_use_result(m));
  if (!res) {
    if (mysql_field_count(m) != 0) return failure();
    sink.Columns({});  // a statement without a result set: no rows
    return {};
  }
  const std::vector<std::string_view> labels = Labels(res.get());
  sink.Columns(labels);
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    sink.Add(row, mysql_fetch_lengths(res.get()));
  }
  // The end of the rows may be an error the server sent instead of the last ones.
  if (mysql_errno(m) != 0) return failure();
  return {};
}

utils::Err DbInstance::QueryBound(const std::string& sql, std::span<const std::string_view> params,
                                  RowSink& sink) const {
  auto lease = db->Acquire();
  if (!lease) return lease.Failure();
  StmtPtr s(mysql_stmt_init((*lease)->Raw()));
  if (!s) return utils::Error{"cannot allocate a statement"};
  auto failure = [&]() -> utils::Err {
    const unsigned code = mysql_stmt_errno(s.get());
    if (ConnectionTrouble(code)) (*lease)->Discard();
    return ClientError(code, mysql_stmt_error(s.get()));
  };
  if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return failure();

  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> inLengths(params.size());
  for (std::size_t k = 0; k < params.size(); ++k) {
    in[k] = MYSQL_BIND{};
    in[k].buffer_type = MYSQL_TYPE_STRING;
    in[k].buffer = const_cast<char*>(params[k].data());
    in[k].buffer_length = inLengths[k] = params[k].size();
    in[k].length = &inLengths[k];
  }
  if (!in.empty() && mysql_stmt_bind_param(s.get(), in.data())) return failure();
  if (mysql_stmt_execute(s.get()) != 0) return failure();

  ResultPtr meta(mysql_stmt_result_metadata(s.get()));
  if (!meta) {
    sink.Columns({});
    return {};
  }
  const std::vector<std::string_view> labels = Labels(meta.get());
  sink.Columns(labels);
  const std::size_t n = labels.size();
  std::vector<std::string> buffers(n, std::string(kTextChunk, '\0'));
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n), errors(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = MYSQL_BIND{};
    out[k].buffer_type = MYSQL_TYPE_STRING;
    out[k].buffer = buffers[k].data();
    out[k].buffer_length = kTextChunk;
    out[k].length = &lengths[k];
    out[k].is_null = &nulls[k];
    out[k].error = &errors[k];
  }
  if (n > 0 && mysql_stmt_bind_result(s.get(), out.data())) return failure();
  std::vector<std::string> whole(n);
  std::vector<const char*> values(n);
  for (;;) {
    const int rc = mysql_stmt_fetch(s.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failure();
    for (std::size_t k = 0; k < n; ++k) {
      if (nulls[k]) {
        values[k] = nullptr;
        continue;
      }
      if (lengths[k] <= kTextChunk) {
        values[k] = buffers[k].data();
        continue;
      }
      // Too long for the first buffer: fetch the whole text again.
      whole[k].resize(lengths[k]);
      MYSQL_BIND again = out[k];
      again.buffer = whole[k].data();
      again.buffer_length = lengths[k];
      if (mysql_stmt_fetch_column(s.get(), &again, static_cast<unsigned>(k), 0) != 0) {
        return failure();
      }
      values[k] = whole[k].data();
    }
    sink.Add(values.data(), lengths.data());
  }
  return {};
}

utils::Result<std::vector<std::string>> DbInstance::SelectData(std::string_view sql) const {
  sql = TrimSpaces(sql);
  if (!sql.starts_with("SELECT") && !sql.starts_with("select")) {
    return utils::Error{std::string(kNotSelect)};
  }
  JsonRows rows;
  if (utils::Err err = Query(sql, rows)) return *err;
  return rows.TakePieces();
}

std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const GetDbInfoFunc& getDbInfo) {
  if (auto hit = dbCache().Find(id)) return hit;

  std::optional<entity::Db> info = getDbInfo(id);
  biz::IsTrue(info.has_value(), "数据库信息不存在");

  auto dsn = getDsn(*info);
  const std::string reason = dsn ? std::string() : dsn.Failure().Text;
  biz::ErrIsNil(dsn.ErrOrNone(), "Open %s failed, err:%v\n", info->Type, reason);

  utils::Err err = ApplyNetwork(*info, *dsn);
  if (!err) {
    auto pool = orm::Pool::Open(*dsn);
    if (pool) {
      (*pool)->SetMaxOpenConns(kMaxOpenConns);
      (*pool)->SetMaxIdleConns(kMaxIdleConns);
      (*pool)->SetConnMaxLifetime(kConnMaxLifetime);
      auto instance = std::make_shared<DbInstance>(id, info->Type, std::move(*pool));
      dbCache().InsertIfAbsent(id, instance);
      return instance;
    }
    err = pool.Failure();
  }
  biz::IsTrue(false, "数据库连接失败: %s", err->Text);
  return nullptr;  // not reached
}

}  // namespace db
