#pragma once

#include <memory>

#include "base/config/config.h"
#include "base/mlog/mlog.h"

namespace orm {
class Pool;
}

/// Process-wide handles: each set once during startup, before the first request, and
/// only read afterwards.
namespace global {

/// The general logger.
inline mlog::Logger* Log = &mlog::Log();

/// The loaded configuration (the same record as config::Conf); null before loading.
inline std::shared_ptr<const config::Config> Config;

/// The connection pool of the system database; null before it is opened.
inline std::shared_ptr<orm::Pool> Db;

}  // namespace global
