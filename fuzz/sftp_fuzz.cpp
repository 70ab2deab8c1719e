// The SFTP client's side of the stream: packets reassembled from arbitrary chunks of
// server output, and the texts made of a server's status messages.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/mlog/mlog.h"
#include "check.h"
#include "devops/infrastructure/machine/sftp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders log every refusal; a run would print little else.
  mlog::Log().SetFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto code = in.ConsumeIntegral<std::uint32_t>();
  const std::string message = in.ConsumeRandomLengthString(128);
  const std::string text = machine::SftpStatusText(code, message);
  fuzz::Check(fuzz::ValidUtf8(text), "a status text is valid UTF-8 whatever the server sent");
  if (code != machine::kFxNoSuchFile) {
    fuzz::Check(text.rfind("sftp: \"", 0) == 0, "a status text quotes the server");
  }

  auto core = machine::SftpCli::NewCore();
  auto handler = machine::SftpCli::AsHandler(core);
  while (in.remaining_bytes() > 0) {
    const auto chunk = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    handler->OnData(in.ConsumeBytesAsString(chunk), in.ConsumeIntegralInRange<int>(0, 15) == 0);
  }
  handler->OnClosed(in.ConsumeBool());
  return 0;
}
