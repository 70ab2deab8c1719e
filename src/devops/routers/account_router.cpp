#include "devops/routers/account_router.h"

namespace routers {

void InitAccountRouter(web::Group& /*router*/) {}

}  // namespace routers
