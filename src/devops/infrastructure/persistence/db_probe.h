#pragma once

#include <chrono>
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
  orm::Dsn dsn_;
  std::timed_mutex mu_;
  std::unique_ptr<orm::Conn> conn_;
};

}  // namespace persistence
