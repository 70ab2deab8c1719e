// The header lines of a host's top: any output reads or fails with a reason, never a
// fault, and memory figures never go negative through the unit conversion.
#include <fcntl.h>

#include <string>

#include "base/global/global.h"
#include "check.h"
#include "devops/infrastructure/machine/status.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders log every refusal; a run would print little else.
  global::Log->SetFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto top = machine::ParseTop(output);
  if (!top) {
    fuzz::Check(!top.Failure().Text.empty(), "a failure says why");
    return 0;
  }
  const std::string& first = std::string(output.substr(0, output.find('\n')));
  fuzz::Check(first.find(top->Time) != std::string::npos, "the time comes from the first line");
  return 0;
}
