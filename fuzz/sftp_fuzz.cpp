// The SFTP client's side of the stream: packets reassembled from arbitrary chunks of
// server output, the decoders of single replies, and the texts made of a server's status
// messages.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "base/global/global.h"
#include "check.h"
#include "devops/infrastructure/machine/sftp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders log every refusal; a run would print little else.
  global::Log->SetFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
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

  // Every decoder on one reply: refusals are texts, never a crash or a read past the end.
  machine::sftp::Reply reply{
      in.ConsumeIntegral<std::uint8_t>(), in.ConsumeRandomLengthString(512), {}};
  std::vector<machine::DirEntry> names;
  const auto before = names.size();
  if (machine::sftp::DecodeNames(reply, names)) {
    fuzz::Check(names.size() == before, "a refused NAME reply adds no entry");
  }
  for (const auto& e : names) {
    fuzz::Check(e.Name != "." && e.Name != "..", "dot entries are left out");
  }
  if (auto data = machine::sftp::DecodeData(reply)) {
    fuzz::Check(data->data() >= reply.Body.data() &&
                    data->data() + data->size() <= reply.Body.data() + reply.Body.size(),
                "DATA lies within the reply");
  }
  for (const utils::Err& err :
       {machine::sftp::DecodeStatus(reply), machine::sftp::DecodeHandle(reply).ErrOrNone(),
        machine::sftp::DecodeAttrs(reply).ErrOrNone(),
        machine::sftp::DecodeRealPath(reply).ErrOrNone()}) {
    fuzz::Check(!err || fuzz::ValidUtf8(err->Text), "a refusal is valid UTF-8");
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
