#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ctx/perm.h"
#include "base/model/login_account.h"
#include "base/utils/any.h"
#include "base/utils/stacktrace.h"
#include "base/web/context.h"

namespace ctx {

/// A route's operation-log settings; shared read-only by all requests of the route.
struct LogInfo {
  bool LogResp = false;
  std::string Description;
};

/// A LogInfo with the description and LogResp false.
std::shared_ptr<const LogInfo> NewLogInfo(std::string description);

struct ReqCtx;

/// A record a request produced, named in its audit entry (a terminal session, a
/// script run).
struct AuditRef {
  std::string Kind;
  std::int64_t Id = 0;
};

/// A handler: reads the request through GinCtx, leaves its answer in ResData (or
/// answers by itself through Download), raises on failure.
using HandlerFunc = std::function<void(ReqCtx&)>;
/// An interceptor: returns the failure that stops the request, or none to go on.
using HandlerInterceptorFunc = std::function<utils::Any(ReqCtx&)>;
using HandlerInterceptors = std::vector<HandlerInterceptorFunc>;

/// What a handler threw when it was neither an error nor a text.
struct UnknownThrow {
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(UnknownThrow, (), (Type))

/// The per-request record of the pipeline; used by the request's thread only.
struct ReqCtx {
  web::Context* GinCtx = nullptr;
  bool NeedToken = true;
  /// The route also serves a token that reaches only the enrolment routes.
  bool TakesEnrolmentToken = false;
  /// What the route needs beyond a valid token.
  perm::Perm Need = perm::Perm::Any;
  /// Set by the permission check: what the account may see; null on public routes.
  std::shared_ptr<const perm::Scope> Scope;
  /// Set by the permission check from a valid token; null on public routes.
  std::shared_ptr<const model::LoginAccount> LoginAccount;
  /// The account a request without a token turned out to act as (a login), named by
  /// its audit entry; the operation log leaves it out.
  std::shared_ptr<const model::LoginAccount> ActingAccount;
  /// Null: the route writes no operation-log line.
  std::shared_ptr<const ::ctx::LogInfo> LogInfo;
  /// What the operation log shows as the request's parameters.
  utils::Any ReqParam;
  /// The data of the success envelope.
  utils::Any ResData;
  /// When not empty, the data of the success envelope in place of ResData: a JSON text
  /// as consecutive pieces, answered without being joined or copied (large results).
  std::vector<std::string> ResJsonPieces;
  /// The failure the pipeline caught: a biz::BizError, a utils::Error (a step of the
  /// pipeline that failed, or any other exception by its what()), a std::string (a
  /// raised text) or an UnknownThrow.
  utils::Any Err;
  /// Set by a handler whose request produced a record of its own.
  std::optional<::ctx::AuditRef> AuditRef;
  /// When the request reached the pipeline.
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  /// The handler's run time in whole milliseconds.
  std::int64_t timed = 0;
  /// The handler answered by itself.
  bool noRes = false;
  /// Where a failure other than a BizError was thrown.
  utils::StackTrace errTrace;

  ReqCtx& WithNeedToken(bool needToken) {
    NeedToken = needToken;
    return *this;
  }
  ReqCtx& WithLog(std::shared_ptr<const ::ctx::LogInfo> li) {
    LogInfo = std::move(li);
    return *this;
  }

  /// Runs the before-interceptors, the handler and the success envelope; whatever
  /// happens, a caught failure is answered by the error envelope, and then the
  /// after-interceptors run. Nothing escapes.
  void Handle(const HandlerFunc& handler);

  /// Sends data as an attachment; no envelope follows.
  void Download(std::string data, std::string_view filename);
};

/// A ReqCtx for g that needs a token.
ReqCtx NewReqCtxWithGin(web::Context& g);

/// Registration at startup only (the lists are read without a lock afterwards).
void UseBeforeHandlerInterceptor(HandlerInterceptorFunc f);
void UseAfterHandlerInterceptor(HandlerInterceptorFunc f);

/// Runs his in order; the first failure stops the run and is the result.
utils::Any ApplyHandlerInterceptor(const HandlerInterceptors& his, ReqCtx& rc);

/// The route declaration, one line per route:
///
///   g.GET("/:machineId/top", ctx::Route(&apis::Machine::Top, machineApi).Need(perm::HostRead));
///   g.POST("/login", ctx::Route(&apis::Account::Login, accountApi).Public().Log("用户登录"));
///   g.GET("/ping", ctx::Route([](ctx::ReqCtx& rc) { rc.ResData = "pong"; }));
///
/// The API record is passed by reference, pointer or shared_ptr and must outlive the
/// router. A Route is a web::Handler: each request gets its own ReqCtx (token needed
/// unless Public(), the LogInfo made once here when Log() names a description) and
/// runs through ReqCtx::Handle.
class Route {
 public:
  explicit Route(HandlerFunc fn) : fn_(std::move(fn)) {}

  template <class Api, class Obj>
  Route(void (Api::*method)(ReqCtx&), Obj&& api) : fn_(Bind(method, std::forward<Obj>(api))) {}
  template <class Api, class Obj>
  Route(void (Api::*method)(ReqCtx&) const, Obj&& api)
      : fn_(Bind(method, std::forward<Obj>(api))) {}

  /// The route needs no token.
  Route& Public() {
    needToken_ = false;
    return *this;
  }
  /// The route also serves an enrolment token (one issued before a second factor is
  /// enrolled where it is required).
  Route& Enrolment() {
    enrolment_ = true;
    return *this;
  }
  /// The route needs p of the account's role and grants (checked before the handler).
  Route& Need(perm::Perm p) {
    need_ = p;
    return *this;
  }
  /// The route writes an operation-log line with this description.
  Route& Log(std::string description) {
    auto li = std::make_shared<::ctx::LogInfo>();
    li->Description = std::move(description);
    li->LogResp = logInfo_ && logInfo_->LogResp;
    logInfo_ = std::move(li);
    return *this;
  }
  /// The operation-log line also shows the response data.
  Route& LogResp() {
    auto li = std::make_shared<::ctx::LogInfo>(logInfo_ ? *logInfo_ : ::ctx::LogInfo{});
    li->LogResp = true;
    logInfo_ = std::move(li);
    return *this;
  }

  void operator()(web::Context& g) const;

  /// The ReqCtx of a request of this route, before any step has run.
  ReqCtx NewReqCtx(web::Context& g) const;

  /// Whether a request of this route must carry a valid token.
  bool NeedsToken() const { return needToken_; }
  /// Whether the route also serves an enrolment token.
  bool TakesEnrolmentToken() const { return enrolment_; }
  /// What the route needs beyond a valid token.
  perm::Perm Needs() const { return need_; }

 private:
  template <class M, class Obj>
  static HandlerFunc Bind(M method, Obj&& api) {
    using O = std::remove_cvref_t<Obj>;
    if constexpr (std::is_class_v<O> && !requires(O & o) { *o; }) {
      auto* p = &api;  // the record itself: keep a pointer, not a copy
      return [method, p](ReqCtx& rc) { (p->*method)(rc); };
    } else {
      return [method, ptr = O(std::forward<Obj>(api))](ReqCtx& rc) { ((*ptr).*method)(rc); };
    }
  }

  HandlerFunc fn_;
  bool needToken_ = true;
  bool enrolment_ = false;
  perm::Perm need_ = perm::Perm::Any;
  std::shared_ptr<const ::ctx::LogInfo> logInfo_;
};

}  // namespace ctx
