#pragma once

#include <cstdlib>
#include <memory>

#include "base/config/config.h"
#include "base/mlog/mlog.h"

namespace orm {
class Pool;
}

/// Process-wide handles: each set once during startup, before the first request, and
/// only read afterwards.
namespace global {

/// The general logger: startup, assertion failures, feature code. Made before main
/// runs, so errors before the configuration is read have it too. Never destroyed
/// (threads may still log while the process exits); flushed at exit.
inline mlog::Logger* const Log = [] {
  auto* logger = new mlog::Logger(2);
  std::atexit([] { Log->Flush(); });
  return logger;
}();

/// The loaded configuration; null before loading.
inline std::shared_ptr<const config::Config> Config;

/// The connection pool of the system database, which the generic operations use; null
/// before it is opened. Tests may set it between operations.
inline std::shared_ptr<orm::Pool> Db;

}  // namespace global
