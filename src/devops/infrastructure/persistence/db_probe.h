#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/orm/conn.h"
#include "base/orm/dsn.h"
#include "base/utils/error.h"

namespace persistence {

/// Asks a database whether it answers, on a connection of its own (so a busy pool
/// does not make a healthy server look dead), within about a second. Thread-safe:
/// callers take turns, and one that cannot have its turn within the bound is told no.
class DbProbe {
 public:
  explicit DbProbe(const orm::Dsn& dsn);
  /// Nothing when the server answered a ping; else why not.
  utils::Err Check();

 private:
  utils::Err checkNow();

  orm::Dsn dsn_;
  std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;                // guarded by mu_: a check is running
  std::unique_ptr<orm::Conn> conn_;  // used by the running check only
};

}  // namespace persistence
