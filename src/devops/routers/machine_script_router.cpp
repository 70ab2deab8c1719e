#include "devops/routers/machine_script_router.h"

namespace routers {

void InitMachineScriptRouter(web::Group& /*router*/) {}

}  // namespace routers
