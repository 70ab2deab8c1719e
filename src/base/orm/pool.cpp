#include "base/orm/pool.h"

#include <utility>

namespace orm {
namespace {

std::shared_ptr<Pool>& DefaultSlot() {
  static std::shared_ptr<Pool> pool;
  return pool;
}

}  // namespace

void SetDefaultPool(std::shared_ptr<Pool> pool) {
  DefaultSlot() = std::move(pool);
}
const std::shared_ptr<Pool>& DefaultPool() {
  return DefaultSlot();
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

Pool::Pool(Dsn dsn) : dsn_(std::move(dsn)) {}

Pool::~Pool() = default;

utils::Result<std::shared_ptr<Pool>> Pool::Open(const Dsn& dsn) {
  std::shared_ptr<Pool> pool(new Pool(dsn));
  auto conn = Conn::Connect(dsn);
  if (!conn) return conn.Failure();
  if (!(*conn)->Ping()) return utils::Error{"the server closed the connection at once"};
  {
    std::lock_guard lock(pool->mu_);
    pool->open_ = pool->peak_ = 1;
  }
  pool->giveBack(std::move(*conn));
  return pool;
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    maxOpen_ = n;
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    closing = trimIdleLocked();
  }
  // A raised limit may let waiters open a connection.
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::vector<std::unique_ptr<Conn>> closing;
  std::lock_guard lock(mu_);
  maxIdle_ = n < 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  closing = trimIdleLocked();
}

void Pool::SetConnMaxLifetime(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<std::int64_t>(idle_.size()), peak_, waiting_};
}

std::vector<std::unique_ptr<Conn>> Pool::trimIdleLocked() {
  std::vector<std::unique_ptr<Conn>> closing;
  while (static_cast<std::int64_t>(idle_.size()) > maxIdle_) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
  return closing;
}

bool Pool::expired(const Conn& c) const {
  return maxLifetime_.count() > 0 && std::chrono::steady_clock::now() - c.Created > maxLifetime_;
}

utils::Result<Pool::Lease> Pool::Acquire() {
  return take(true);
}

utils::Result<Pool::Lease> Pool::take(bool checkAlive) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !idle_.empty() || maxOpen_ <= 0 || open_ < maxOpen_; };
      if (!ready()) {
        ++waiting_;
        freed_.wait(lock, ready);
        --waiting_;
      }
      if (!idle_.empty()) {
        // The most recently used connection is the least likely to have timed out.
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else {
        ++open_;
        if (open_ > peak_) peak_ = open_;
      }
    }
    if (conn) {
      if (!expired(*conn) && (!checkAlive || conn->Ping())) {
        conn->ResetProgress();
        return Lease(shared_from_this(), std::move(conn));
      }
      // Dead or too old: drop it and look again.
      conn.reset();
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      freed_.notify_one();
      continue;
    }
    auto fresh = Conn::Connect(dsn_);
    if (!fresh) {
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      freed_.notify_one();
      return fresh.Failure();
    }
    return Lease(shared_from_this(), std::move(*fresh));
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (conn->Broken() || expired(*conn) || static_cast<std::int64_t>(idle_.size()) >= maxIdle_) {
      closing = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

utils::Err Pool::Run(const std::function<utils::Err(Conn&)>& unit) {
  {
    // First whatever connection is at hand, without a round trip to check it.
    auto lease = take(false);
    if (!lease) return lease.Failure();
    Conn& conn = **lease;
    utils::Err err = unit(conn);
    if (!err || !conn.Broken() || conn.Progress() > 0) return err;
  }
  // It was dead before anything ran on it: once more on a connection known alive.
  auto lease = take(true);
  if (!lease) return lease.Failure();
  return unit(**lease);
}

}  // namespace orm
