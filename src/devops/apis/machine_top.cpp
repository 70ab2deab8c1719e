/*
 * Answers a host's top figures, read through the host's client.
 */
#include "devops/apis/machine_top.h"

#include <stdexcept>

#include "base/biz/biz_error.h"
#include "devops/apis/machine.h"
#include "devops/infrastructure/machine/status.h"

namespace apis {

void Top(const application::IMachine& machineApp, ctx::ReqCtx& rc) {
  const auto cli = machineApp.GetCli(GetMachineId(*rc.GinCtx));
  auto top = machine::GetTop(*cli);
  if (!top) {
    const auto& failure = top.Failure();
    // An Invalid failure becomes a business error with its own text; other kinds become a
    // runtime_error.
    if (failure.Is(utils::ErrorKind::Invalid)) throw biz::NewBizErr(failure.Text);
    throw std::runtime_error(failure.Text);
  }
  rc.ResData = std::move(*top);
}

}  // namespace apis
