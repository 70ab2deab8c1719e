#include "devops/routers/db_router.h"

namespace routers {

void InitDbRouter(web::Group& /*router*/) {}

}  // namespace routers
