#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/init.h"
#include "base/ctx/req_ctx.h"
#include "base/ctx/token.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/web/context.h"

namespace testsupport {

/// Points both loggers at an in-memory file for the life of the object.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) {
    global::Log->SetFd(fd_);
    mlog::Default().SetFd(fd_);
  }
  ~LogCapture() {
    global::Log->SetFd(2);
    mlog::Default().SetFd(2);
    close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

inline constexpr const char* kTestKey = "unit-test-signing-key-0123456789abcdef";

/// The last finished request as the after-interceptors saw it.
inline std::shared_ptr<ctx::ReqCtx>& LastFinished() {
  static std::shared_ptr<ctx::ReqCtx> last;
  return last;
}

/// The pipeline as startup wires it, plus an observer after the operation log.
inline void EnsurePipeline() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ctx::InitTokens(kTestKey);
    ctx::RegisterInterceptors();
    ctx::UseAfterHandlerInterceptor([](ctx::ReqCtx& rc) {
      LastFinished() = std::make_shared<ctx::ReqCtx>(rc);
      return utils::Any();
    });
  });
}

/// A request with the given headers and body, no connection.
inline std::unique_ptr<web::Context> Request(
    std::string method, std::string target,
    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
    bool tooLarge = false) {
  auto g = std::make_unique<web::Context>(nullptr, std::move(method), std::move(target));
  g->SetHeaders(std::move(headers));
  g->SetBody(std::move(body), tooLarge);
  return g;
}

}  // namespace testsupport
