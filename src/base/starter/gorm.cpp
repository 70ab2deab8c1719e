/*
 * Turns the configured MySQL section into an open pool: checks the section, parses the DSN, sets
 * the timeouts, connects, then applies the limits. Failures end in Panic, so each later step
 * relies on the earlier ones having succeeded.
 */
#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <set>

#include "base/global/global.h"
#include "base/starter/starter.h"
#include "base/utils/str_utils.h"

namespace starter {
namespace {

unsigned Seconds(std::int64_t s) {
  // Clamps instead of wrapping: -5 becomes 0, and 5000000000 becomes 4294967295 where unsigned has
  // 32 bits.
  if (s <= 0) return 0;
  return s > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(s);
}

}  // namespace

std::shared_ptr<orm::Pool> GormMysql() {
  mlog::Logger& log = *global::Log;
  const config::Config* conf = global::Config.get();
  if (conf == nullptr || !conf->Mysql || conf->Mysql->Dbname.empty()) {
    log.Panic("未找到数据库配置信息");
  }
  const config::Mysql& m = *conf->Mysql;
  log.Info(fmt::format("连接mysql [{}]", m.Host));

  auto failed = [&](const std::string& reason) {
    log.Panic(fmt::format("连接mysql失败! [{}: {}]", m.Host, utils::Redacted(reason, m.Password)));
  };
  auto dsn = orm::ParseDsn(m.Dsn());
  if (!dsn) failed(dsn.Failure().Text);
  std::set<std::string> warned;
  for (const std::string& key : dsn->UnknownKeys) {
    // insert reports false for a key seen before, so a repeated one is warned about once.
    if (!warned.insert(key).second) continue;
    log.Warn(fmt::format("忽略未知的mysql连接参数 [{}]", utils::Redacted(key, m.Password)));
  }
  dsn->ReadTimeout = Seconds(m.ReadTimeout);
  dsn->WriteTimeout = Seconds(m.WriteTimeout);
  auto pool = orm::Pool::Open(*dsn);
  if (!pool) failed(pool.Failure().Text);

  std::int64_t idle = m.MaxIdleConns;
  // Ten idle with an open limit of 5 becomes 5; an open limit of 0 leaves ten.
  if (m.MaxOpenConns > 0 && idle > m.MaxOpenConns) idle = m.MaxOpenConns;
  (*pool)->SetMaxOpenConns(m.MaxOpenConns);
  (*pool)->SetMaxIdleConns(idle);
  // Otherwise the pool's zero default stays, and no sweeper starts.
  if (m.ConnMaxIdleSeconds > 0) {
    (*pool)->SetConnMaxIdleTime(std::chrono::seconds(m.ConnMaxIdleSeconds));
  }
  return *pool;
}

}  // namespace starter
