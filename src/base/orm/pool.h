#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/orm/conn.h"
#include "base/orm/dsn.h"
#include "base/utils/error.h"

namespace orm {

/// A connection pool with Go-style limits: at most MaxOpen connections (0 or less: no
/// limit; callers wait while all are busy), at most MaxIdle kept idle (0 or less: none
/// kept; any beyond it is closed at once), idle ones closed after ConnMaxIdleTime. A
/// connection counts towards MaxOpen until its close has completed, so the server never
/// sees more. Safe for concurrent use. Connections the server dropped are discarded.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  /// One connection taken out of the pool; it goes back (or is closed) on destruction.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    Conn* Get() const { return conn_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  struct Stats {
    std::int64_t Open = 0;      // connections that exist, idle or in use
    std::int64_t Idle = 0;      // kept for reuse
    std::int64_t PeakOpen = 0;  // the most that ever existed at once
    std::int64_t Waiting = 0;   // callers waiting for a connection to be freed
  };

  /// Connects once and pings, so a bad address, password or database fails here.
  static utils::Result<std::shared_ptr<Pool>> Open(const Dsn& dsn);

  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  /// Connections older than this are closed instead of reused (zero or less: forever).
  void SetConnMaxLifetime(std::chrono::steady_clock::duration d);
  /// Connections idle for longer than this are closed, also while nobody asks for one
  /// (zero or less: kept until needed).
  void SetConnMaxIdleTime(std::chrono::steady_clock::duration d);
  const Dsn& Config() const { return dsn_; }
  Stats GetStats() const;

  /// A connection for one unit of work: an idle one (checked alive) or a new one.
  utils::Result<Lease> Acquire();

  /// Runs a unit of work on a connection. When the connection turns out to be dead
  /// before any statement of the unit succeeded, it is dropped and the unit runs once
  /// more on a live one, so a server restart or a killed connection costs no request.
  utils::Err Run(const std::function<utils::Err(Conn&)>& unit);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

 private:
  using Clock = std::chrono::steady_clock;
  struct IdleConn {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  explicit Pool(Dsn dsn);
  utils::Result<Lease> take(bool checkAlive);
  void giveBack(std::unique_ptr<Conn> conn);
  // Caller holds mu_; returns what must be closed after unlocking: idle connections
  // beyond the idle limit, idle for too long or past their lifetime.
  std::vector<std::unique_ptr<Conn>> trimIdleLocked(Clock::time_point now);
  bool expired(const Conn& c, Clock::time_point now) const;
  bool idleTooLong(const IdleConn& c, Clock::time_point now) const;
  // Closes outside the lock, then stops counting them and wakes waiters.
  void discard(std::vector<std::unique_ptr<Conn>> conns);
  // Caller holds mu_: starts the sweeper when a time limit asks for one.
  void startCleanerLocked();
  void cleanerLoop();

  const Dsn dsn_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::condition_variable cleanerWake_;
  std::vector<IdleConn> idle_;
  std::int64_t open_ = 0;
  std::int64_t peak_ = 0;
  std::int64_t waiting_ = 0;
  std::int64_t maxOpen_ = 0;
  std::int64_t maxIdle_ = 2;
  Clock::duration maxLifetime_{0};
  Clock::duration maxIdleTime_{0};
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace orm
