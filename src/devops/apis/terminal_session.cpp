/*
 * Answers the session list and streams one session's recording. The list turns the query into a
 * filter and adds the account's granted hosts when its scope is limited. The download goes from id
 * to row, to path, to open descriptor, and a failure at any of these steps raises a business error
 * before the response turns into a raw stream.
 */
#include "devops/apis/terminal_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/utils/unique_fd.h"
#include "devops/apis/path_id.h"

namespace apis {

namespace {

constexpr std::string_view kNoSession = "该会话不存在";
constexpr std::string_view kNoRecording = "该会话没有录像";

// The length up to the last complete line: a recording being written may end inside
// an event that is still on its way to the disk.
std::int64_t CompleteLength(int fd, std::int64_t size) {
  constexpr std::int64_t kChunk = 64 << 10;
  std::vector<char> buf(kChunk);
  std::int64_t end = size;
  while (end > 0) {
    // Reads backwards from the end. For size 100000 the first chunk starts at 34464; a last
    // newline at offset 99990 gives length 99991, newline included.
    const std::int64_t from = end > kChunk ? end - kChunk : 0;
    const ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(end - from), from);
    if (n <= 0) return 0;
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (buf[static_cast<std::size_t>(i)] == '\n') return from + i + 1;
    }
    end = from;
  }
  return 0;
}

application::TerminalSessions& ServiceOf(application::TerminalSessions* given) {
  application::TerminalSessions* s = given ? given : application::TerminalSessionService();
  if (s == nullptr) throw biz::NewBizErr("终端会话记录不可用");
  return *s;
}

}  // namespace

void TerminalSession::TerminalSessions(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  entity::TerminalSession condition;
  const std::int64_t machineId = ginx::QueryInt(g, "machineId", 0);
  const std::int64_t accountId = ginx::QueryInt(g, "accountId", 0);
  // Negative ids become 0, no filter; cast directly, -1 would turn into a huge id.
  condition.MachineId = machineId > 0 ? static_cast<std::uint64_t>(machineId) : 0;
  condition.AccountId = accountId > 0 ? static_cast<std::uint64_t>(accountId) : 0;
  rc.ResData = ServiceOf(Sessions).GetPageList(
      condition, ginx::GetPageParam(g), rc.Scope && !rc.Scope->All ? &rc.Scope->Hosts : nullptr);
}

void TerminalSession::Recording(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::optional<std::int64_t> id = ParsePathId(g.Param("id"));
  biz::IsTrue(id && *id > 0, kNoSession);
  const auto session = ServiceOf(Sessions).GetById(static_cast<std::uint64_t>(*id));
  biz::NotNil(session, kNoSession);
  rc.ReqParam = "[sessionId: " + std::to_string(session->Id) + "]";
  const std::optional<std::string> path = ServiceOf(Sessions).RecordingPath(*session);
  biz::IsTrue(path.has_value(), kNoRecording);
  // O_NOFOLLOW refuses a symbolic link as the last path component, and fstat checks the very
  // descriptor that is streamed.
  utils::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  biz::IsTrue(fd.Get() >= 0 && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode), kNoRecording);
  // Fixed once, so bytes appended during the transfer do not exceed the announced length.
  const std::int64_t length = CompleteLength(fd.Get(), st.st_size);
  rc.noRes = true;
  g.SetHeader("Content-Type", "application/x-asciicast");
  if (!g.StartStream(200, length)) return;
  g.StreamFile(fd.Get(), 0, length);
}

}  // namespace apis
