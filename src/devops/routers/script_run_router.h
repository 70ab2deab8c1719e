#pragma once

#include "base/web/router.h"

namespace routers {

/// The run history, batch and live run routes.
void InitScriptRunRouter(web::Group& router);

}  // namespace routers
