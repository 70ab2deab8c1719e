#pragma once

#include "base/web/context.h"

namespace middleware {

/// The cross-origin layer: sets the five Access-Control headers on every request it
/// sees and ends an OPTIONS request there with 204 and no body.
web::Layer Cors();

}  // namespace middleware
