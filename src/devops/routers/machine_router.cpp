#include "devops/routers/machine_router.h"

namespace routers {

void InitMachineRouter(web::Group& /*router*/) {}

}  // namespace routers
