/*
 * Carries a request through one pipeline: Route builds a fresh ReqCtx, RunSteps does the work up
 * to the success envelope, and Handle answers a failure and runs the after-interceptors. Returned
 * failures and caught exceptions both end up in rc.Err, which decides whether an error is
 * answered.
 */
#include "base/ctx/req_ctx.h"

#include <cxxabi.h>

#include <chrono>
#include <exception>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"

namespace ctx {

HandlerInterceptors beforeHandlers;
HandlerInterceptors afterHandlers;

std::shared_ptr<const LogInfo> NewLogInfo(std::string description) {
  auto li = std::make_shared<LogInfo>();
  li->Description = std::move(description);
  return li;
}

ReqCtx NewReqCtxWithGin(web::Context& g) {
  ReqCtx rc;
  rc.GinCtx = &g;
  return rc;
}

void UseBeforeHandlerInterceptor(HandlerInterceptorFunc f) {
  beforeHandlers.push_back(std::move(f));
}

void UseAfterHandlerInterceptor(HandlerInterceptorFunc f) {
  afterHandlers.push_back(std::move(f));
}

utils::Any ApplyHandlerInterceptor(const HandlerInterceptors& his, ReqCtx& rc) {
  for (const auto& h : his) {
    utils::Any err = h(rc);
    if (err.HasValue()) return err;
  }
  return {};
}

namespace {

std::string CurrentExceptionType() {
  // The type is available only while an exception is being handled, so this must be called from a
  // catch block. A thrown 42 gives "int"; if demangling fails, the raw name is used. The demangled
  // buffer comes from malloc, hence the free.
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string s = status == 0 && name ? name : t->name();
  std::free(name);
  return s;
}

// Steps up to the success envelope; a failure leaves by exception or in rc.Err.
void RunSteps(ReqCtx& rc, const HandlerFunc& handler) {
  if (rc.GinCtx == nullptr) {
    rc.Err = utils::Error{"ginContext == nil"};
    return;
  }
  rc.ReqParam = std::int64_t{0};
  rc.ResData = utils::Any();
  rc.ResJsonPieces.clear();
  if (utils::Any err = ApplyHandlerInterceptor(beforeHandlers, rc); err.HasValue()) {
    rc.Err = std::move(err);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  handler(rc);
  // The cast truncates, so 12.9 ms is stored as 12. A handler that throws skips this step and
  // leaves timed at 0.
  rc.timed = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  // No envelope may follow an answer already sent: Download sets noRes, and Written covers a
  // handler that wrote to GinCtx itself.
  if (rc.noRes || rc.GinCtx->Written()) return;
  if (!rc.ResJsonPieces.empty()) {
    // The pieces are moved out and must not be read afterwards; ResData below is not moved, since
    // LogHandler may still log it.
    ginx::SuccessRes(*rc.GinCtx, std::move(rc.ResJsonPieces));
  } else if (utils::Err err = ginx::SuccessRes(*rc.GinCtx, rc.ResData)) {
    rc.Err = std::move(*err);
  }
}

}  // namespace

void ReqCtx::Handle(const HandlerFunc& handler) {
  try {
    RunSteps(*this, handler);
  } catch (const biz::BizError& e) {
    Err = e;
  } catch (const std::exception& e) {
    errTrace = utils::StackTrace::LastThrown();
    Err = utils::Error{e.what()};
  } catch (const std::string& s) {
    errTrace = utils::StackTrace::LastThrown();
    Err = s;
  } catch (const char* s) {
    errTrace = utils::StackTrace::LastThrown();
    // A null pointer can be thrown too, and std::string cannot be built from one, so it becomes an
    // empty text.
    Err = std::string(s ? s : "");
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on
  } catch (...) {
    errTrace = utils::StackTrace::LastThrown();
    Err = UnknownThrow{CurrentExceptionType()};
  }
  if (Err.HasValue()) {
    if (GinCtx != nullptr) {
      ginx::ErrorRes(*GinCtx, Err);
    } else {
      global::Log->Error(Err.String());
    }
  }
  // The result is dropped because the request has been answered by now; a failure here only keeps
  // the later after-interceptors from running.
  ApplyHandlerInterceptor(afterHandlers, *this);
}

void ReqCtx::Download(std::string data, std::string_view filename) {
  noRes = true;
  ginx::Download(*GinCtx, std::move(data), filename);
}

ReqCtx Route::NewReqCtx(web::Context& g) const {
  ReqCtx rc = NewReqCtxWithGin(g);
  if (!needToken_) rc.WithNeedToken(false);
  rc.TakesEnrolmentToken = enrolment_;
  rc.Need = need_;
  if (logInfo_) rc.WithLog(logInfo_);
  return rc;
}

void Route::operator()(web::Context& g) const {
  ReqCtx rc = NewReqCtx(g);
  rc.Handle(fn_);
}

}  // namespace ctx
