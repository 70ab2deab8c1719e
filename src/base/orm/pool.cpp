/*
 * Hands out connections as leases and takes them back, with the counters and the idle list guarded
 * by one mutex. take reuses the newest idle connection or reserves a slot in open_ and connects; a
 * lease's destructor calls giveBack, which shelves the connection or passes it to discard.
 * Connecting, pinging and closing happen with the mutex released, so open_ rises before a connect
 * and falls after a close. A background thread, started once a time limit is set, sweeps the idle
 * list.
 */
#include "base/orm/pool.h"

#include <algorithm>
#include <utility>

namespace orm {
namespace {

// How long a close may wait for the server to hang up before it stops counting anyway.
constexpr std::chrono::milliseconds kCloseBound{1000};

}  // namespace

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Pool::Lease::~Lease() {
  // A moved-from lease holds null pointers, so only the last holder gives the connection back.
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

Pool::Pool(Dsn dsn) : dsn_(std::move(dsn)) {}

Pool::~Pool() {
  {
    // Set under the mutex, so the sweeper cannot miss the wakeup between testing stopping_ and
    // starting to wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cleanerWake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

utils::Result<std::shared_ptr<Pool>> Pool::Open(const Dsn& dsn) {
  std::shared_ptr<Pool> pool(new Pool(dsn));
  auto conn = Conn::Connect(dsn);
  if (!conn) return conn.Failure();
  if (!(*conn)->Ping()) return utils::Error{"the server closed the connection at once"};
  {
    // giveBack expects a connection already counted in open_: it shelves it or has discard
    // subtract it.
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
    // The idle limit follows downwards: an open limit of 1 turns the default of 2 into 1. Raising
    // the open limit later does not restore it.
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    closing = trimIdleLocked(Clock::now());
  }
  discard(std::move(closing));
  // A raised limit may let waiters open a connection.
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = n < 0 ? 0 : n;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    closing = trimIdleLocked(Clock::now());
  }
  discard(std::move(closing));
}

void Pool::SetConnMaxLifetime(Clock::duration d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
  startCleanerLocked();
  cleanerWake_.notify_all();
}

void Pool::SetConnMaxIdleTime(Clock::duration d) {
  std::lock_guard lock(mu_);
  maxIdleTime_ = d;
  startCleanerLocked();
  cleanerWake_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<std::int64_t>(idle_.size()), peak_, waiting_};
}

std::vector<std::unique_ptr<Conn>> Pool::trimIdleLocked(Clock::time_point now) {
  std::vector<std::unique_ptr<Conn>> closing;
  // Oldest first: the front has waited longest.
  std::size_t over = idle_.size() > static_cast<std::size_t>(maxIdle_)
                         ? idle_.size() - static_cast<std::size_t>(maxIdle_)
                         : 0;
  std::vector<IdleConn> kept;
  kept.reserve(idle_.size());
  // With five idle and a limit of 2, over is 3: the first three go whatever their age, and the
  // other two stay unless a time limit has passed. The kept ones keep their order, which take
  // relies on.
  for (IdleConn& c : idle_) {
    if (over > 0 || expired(*c.conn, now) || idleTooLong(c, now)) {
      if (over > 0) --over;
      closing.push_back(std::move(c.conn));
    } else {
      kept.push_back(std::move(c));
    }
  }
  idle_ = std::move(kept);
  return closing;
}

bool Pool::expired(const Conn& c, Clock::time_point now) const {
  // Age runs from Created, so reuse does not renew it, while the idle time restarts at each
  // giveBack.
  return maxLifetime_.count() > 0 && now - c.Created > maxLifetime_;
}

bool Pool::idleTooLong(const IdleConn& c, Clock::time_point now) const {
  return maxIdleTime_.count() > 0 && now - c.since > maxIdleTime_;
}

void Pool::discard(std::vector<std::unique_ptr<Conn>> conns) {
  if (conns.empty()) return;
  const auto n = static_cast<std::int64_t>(conns.size());
  for (auto& c : conns) Conn::Close(std::move(c), kCloseBound);
  {
    std::lock_guard lock(mu_);
    open_ -= n;
  }
  freed_.notify_all();
}

void Pool::startCleanerLocked() {
  // One sweeper serves both limits: a later setter finds it running, and its notify makes the loop
  // work out the interval again.
  if (cleaner_.joinable() || stopping_) return;
  if (maxLifetime_.count() <= 0 && maxIdleTime_.count() <= 0) return;
  cleaner_ = std::thread([this] { cleanerLoop(); });
}

void Pool::cleanerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Often enough that a connection outlives its limit by a small part of it.
    Clock::duration every = std::chrono::seconds(1);
    // A limit of 2 s gives a sweep each 500 ms, one of 60 s stays at 1 s, and one of 20 ms would
    // give 5 ms but is raised to 10.
    for (Clock::duration d : {maxLifetime_, maxIdleTime_}) {
      if (d.count() > 0) every = std::min(every, d / 4);
    }
    every = std::max<Clock::duration>(every, std::chrono::milliseconds(10));
    cleanerWake_.wait_for(lock, every);
    if (stopping_) break;
    auto closing = trimIdleLocked(Clock::now());
    if (closing.empty()) continue;
    // discard locks mu_ itself, so holding it here would deadlock.
    lock.unlock();
    discard(std::move(closing));
    lock.lock();
  }
}

utils::Result<Pool::Lease> Pool::Acquire() {
  return take(true);
}

utils::Result<Pool::Lease> Pool::take(bool checkAlive) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool stale = false;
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
        const auto now = Clock::now();
        stale = expired(*idle_.back().conn, now) || idleTooLong(idle_.back(), now);
        conn = std::move(idle_.back().conn);
        idle_.pop_back();
      } else {
        // Reserves the slot before unlocking; otherwise several callers could all see room and
        // connect past the limit.
        ++open_;
        if (open_ > peak_) peak_ = open_;
      }
    }
    if (conn) {
      if (!stale && (!checkAlive || conn->Ping())) {
        // Progress left from an earlier lease would stop Run from retrying.
        conn->ResetProgress();
        return Lease(shared_from_this(), std::move(conn));
      }
      // Dead or too old: drop it and look again.
      std::vector<std::unique_ptr<Conn>> closing;
      closing.push_back(std::move(conn));
      discard(std::move(closing));
      continue;
    }
    auto fresh = Conn::Connect(dsn_);
    if (!fresh) {
      {
        // The failed connect gives its reserved slot back, and one waiter may try in its place.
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
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!conn->Broken() && !expired(*conn, now) &&
        static_cast<std::int64_t>(idle_.size()) < maxIdle_) {
      idle_.push_back(IdleConn{std::move(conn), now});
    }
  }
  // Null here means the connection moved into the idle list; it stays counted in open_, so one
  // waiter can take it.
  if (!conn) {
    freed_.notify_one();
    return;
  }
  std::vector<std::unique_ptr<Conn>> closing;
  closing.push_back(std::move(conn));
  discard(std::move(closing));
}

// The first lease ends with its block, which closes the dead connection and frees its slot. With
// an open limit of 1, the second take would otherwise wait forever for the slot this call still
// held.
utils::Err Pool::Run(const std::function<utils::Err(Conn&)>& unit) {
  {
    // First whatever connection is at hand, without a round trip to check it.
    auto lease = take(false);
    if (!lease) return lease.Failure();
    Conn& conn = **lease;
    utils::Err err = unit(conn);
    // Once something has succeeded, a second run could apply it twice, so the error goes to the
    // caller.
    if (!err || !conn.Broken() || conn.Progress() > 0) return err;
  }
  // It was dead before anything ran on it: once more on a connection known alive.
  auto lease = take(true);
  if (!lease) return lease.Failure();
  return unit(**lease);
}

}  // namespace orm
