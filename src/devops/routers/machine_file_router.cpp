#include "devops/routers/machine_file_router.h"

namespace routers {

void InitMachineFileRouter(web::Group& /*router*/) {}

}  // namespace routers
