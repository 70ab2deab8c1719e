/*
 * Builds answer envelopes and serialises them; ToJson wraps Marshal and drops the failure's
 * reason.
 */
#include "base/model/result.h"

#include <cstdio>

#include "base/utils/json_writer.h"

namespace model {

utils::Result<std::string> Result::Marshal() const {
  return utils::json::Marshal(*this);
}

std::string Result::ToJson() const {
  auto r = Marshal();
  if (!r) {
    std::fputs("data转json错误\n", stdout);
    // stdout may be fully buffered when it is not a terminal, so the notice is pushed out at once.
    std::fflush(stdout);
    return {};
  }
  return std::move(r.Value());
}

Result Success(utils::Any data) {
  return Result{200, "success", std::move(data)};
}

Result ServerError() {
  return Result{500, "server error", {}};
}

Result Error(std::int16_t code, std::string msg) {
  return Result{code, std::move(msg), {}};
}

}  // namespace model
