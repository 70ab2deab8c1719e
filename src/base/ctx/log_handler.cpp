/*
 * Turns a finished request into operation-log text. SuccessLines and FailureLines build an entry
 * as separate unescaped lines; LogHandler passes them to the default logger, while getLogMsg and
 * getErrMsg turn the same lines into one escaped string. Logged parameters and response data go
 * through LoggedJson, so its cap on each text holds for both.
 */
#include "base/ctx/log_handler.h"

#include <vector>

#include "base/biz/biz_error.h"
#include "base/mlog/mlog.h"
#include "base/utils/is_blank.h"
#include "base/utils/json_writer.h"
#include "base/utils/log_text.h"
#include "base/utils/sprintf.h"

namespace ctx {
namespace {

// A logged value as JSON, each text in it capped; the empty text when it cannot be
// written.
std::string LoggedJson(const utils::Any& value) {
  utils::json::Out out;
  out.TextCap = utils::kLogValueCap;
  value.WriteJsonTo(out);
  // Failure is checked before Text is used, so a half-written value is dropped rather than logged.
  return out.Failure ? std::string() : std::move(out.Text);
}

std::string Description(const ReqCtx& rc) {
  return rc.LogInfo ? rc.LogInfo->Description : std::string();
}

void AddReqParam(std::vector<std::string>& lines, const ReqCtx& rc) {
  if (!utils::IsBlank(rc.ReqParam)) lines.push_back("--> " + LoggedJson(rc.ReqParam));
}

// The lines of an entry, its outside text not yet escaped: the logger escapes each
// line, so only the breaks between them are left in the entry.
std::vector<std::string> SuccessLines(const ReqCtx& rc) {
  std::vector<std::string> lines{Description(rc) + utils::Sprintf(" ->%dms", rc.timed)};
  AddReqParam(lines, rc);
  if (rc.LogInfo && rc.LogInfo->LogResp && !utils::IsBlank(rc.ResData)) {
    lines.push_back("<-- " + LoggedJson(rc.ResData));
  }
  return lines;
}

std::vector<std::string> FailureLines(const ReqCtx& rc, const utils::Any& err) {
  std::vector<std::string> lines{Description(rc)};
  AddReqParam(lines, rc);
  if (const auto* be = err.Get<biz::BizError>()) {
    lines.push_back(utils::Sprintf("<-e errCode: %d, errMsg: %s", be->Code(), be->Error()));
  } else if (err.kind() == utils::Any::Kind::Error || err.kind() == utils::Any::Kind::Text) {
    lines.push_back(utils::Sprintf("<-e errMsg: %s", err.Text()));
    std::string trace = rc.errTrace.ToString();
    // One final newline is dropped, else the loop would add an empty last line: "a\nb\n" gives "a"
    // and "b". An empty trace still adds one empty line.
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    for (std::size_t at = 0;;) {
      const std::size_t end = trace.find('\n', at);
      lines.emplace_back(trace, at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return lines;
}

}  // namespace

std::string LoggedParams(const ReqCtx& rc, std::size_t cap) {
  if (utils::IsBlank(rc.ReqParam)) return {};
  // Two limits apply: LoggedJson caps each text inside the value, then CapLogText cuts the whole,
  // so the result may no longer parse as JSON.
  return utils::CapLogText(LoggedJson(rc.ReqParam), cap);
}

std::string getLogMsg(const ReqCtx& rc) {
  return mlog::EscapedLines(SuccessLines(rc));
}

std::string getErrMsg(const ReqCtx& rc, const utils::Any& err) {
  return mlog::EscapedLines(FailureLines(rc, err));
}

utils::Any LogHandler(ReqCtx& rc) {
  if (!rc.LogInfo) return {};
  mlog::Fields fields;
  if (rc.LoginAccount) {
    fields.emplace_back("uid", std::to_string(rc.LoginAccount->Id));
    fields.emplace_back("uname", rc.LoginAccount->Username);
  }
  // GinCtx can be null here, because Handle runs the after-interceptors even when RunSteps stopped
  // for lack of a context.
  if (rc.GinCtx != nullptr) fields.emplace_back(rc.GinCtx->Method(), rc.GinCtx->Path());
  if (rc.Err.HasValue()) {
    mlog::Default().WriteLines(mlog::Level::Error, FailureLines(rc, rc.Err), std::move(fields));
  } else {
    mlog::Default().WriteLines(mlog::Level::Info, SuccessLines(rc), std::move(fields));
  }
  return {};
}

}  // namespace ctx
