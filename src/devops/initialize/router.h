#pragma once

#include <memory>

#include "base/web/router.h"

namespace initialize {

/// Builds the one router of the process from the `server` section of global::Config:
/// mode, multipart limit, static mappings, the optional cross-origin layer and the
/// /api group with every feature's routes. Ends the process (status 2) on an unknown
/// mode or a static path holding ':' or '*'.
std::unique_ptr<web::Router> InitRouter();

}  // namespace initialize
