#include "devops/infrastructure/persistence/db_probe.h"

namespace persistence {
namespace {

constexpr std::chrono::seconds kBound{1};
// A ping that failed as fast as this met a closed connection (the server restarted),
// not a frozen one: a fresh connection still fits in the bound.
constexpr std::chrono::milliseconds kFastFailure{200};

}  // namespace

DbProbe::DbProbe(const orm::Dsn& dsn) : dsn_(dsn) {
  dsn_.ConnectTimeout = kBound.count();
  dsn_.ReadTimeout = kBound.count();
  dsn_.WriteTimeout = kBound.count();
  // A ping needs no session set-up.
  dsn_.Session = nullptr;
  dsn_.InitCommand.clear();
  dsn_.SetTimeZone = false;
}

utils::Err DbProbe::Check() {
  {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, kBound, [&] { return !busy_; })) {
      return utils::Error{"an earlier check is still waiting"};
    }
    busy_ = true;
  }
  utils::Err err = checkNow();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  free_.notify_one();
  return err;
}

utils::Err DbProbe::checkNow() {
  const auto start = std::chrono::steady_clock::now();
  if (conn_) {
    if (conn_->Ping()) return std::nullopt;
    conn_.reset();
    if (std::chrono::steady_clock::now() - start > kFastFailure) {
      return utils::Error{"no answer to a ping within 1 s"};
    }
  }
  auto fresh = orm::Conn::Connect(dsn_);
  if (!fresh) return fresh.Failure();
  conn_ = std::move(*fresh);
  return std::nullopt;
}

}  // namespace persistence
