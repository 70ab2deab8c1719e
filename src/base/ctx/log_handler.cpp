#include "base/ctx/log_handler.h"

#include "base/biz/biz_error.h"
#include "base/mlog/mlog.h"
#include "base/utils/is_blank.h"
#include "base/utils/json_writer.h"
#include "base/utils/sprintf.h"

namespace ctx {
namespace {

void AppendReqParam(std::string& msg, const ReqCtx& rc) {
  if (!utils::IsBlank(rc.ReqParam)) {
    msg += "\n--> ";
    msg += utils::json::ToJson(rc.ReqParam);
  }
}

}  // namespace

std::string getLogMsg(const ReqCtx& rc) {
  std::string msg = rc.LogInfo ? rc.LogInfo->Description : std::string();
  msg += utils::Sprintf(" ->%dms", rc.timed);
  AppendReqParam(msg, rc);
  if (rc.LogInfo && rc.LogInfo->LogResp && !utils::IsBlank(rc.ResData)) {
    msg += "\n<-- ";
    msg += utils::json::ToJson(rc.ResData);
  }
  return msg;
}

std::string getErrMsg(const ReqCtx& rc, const utils::Any& err) {
  std::string msg = rc.LogInfo ? rc.LogInfo->Description : std::string();
  AppendReqParam(msg, rc);
  if (const auto* be = err.Get<biz::BizError>()) {
    msg += utils::Sprintf("\n<-e errCode: %d, errMsg: %s", be->Code(), be->Error());
  } else if (err.kind() == utils::Any::Kind::Error || err.kind() == utils::Any::Kind::Text) {
    std::string trace = rc.errTrace.ToString();
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    msg += utils::Sprintf("\n<-e errMsg: %s\n%s", err.Text(), trace);
  }
  return msg;
}

utils::Any LogHandler(ReqCtx& rc) {
  if (!rc.LogInfo) return {};
  mlog::Fields fields;
  if (rc.LoginAccount) {
    fields.emplace_back("uid", std::to_string(rc.LoginAccount->Id));
    fields.emplace_back("uname", rc.LoginAccount->Username);
  }
  if (rc.GinCtx != nullptr) fields.emplace_back(rc.GinCtx->Method(), rc.GinCtx->Path());
  if (rc.Err.HasValue()) {
    mlog::Default().Write(mlog::Level::Error, getErrMsg(rc, rc.Err), std::move(fields));
  } else {
    mlog::Default().Write(mlog::Level::Info, getLogMsg(rc), std::move(fields));
  }
  return {};
}

}  // namespace ctx
