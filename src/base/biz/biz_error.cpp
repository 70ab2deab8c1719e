/*
 * Turns messages and errors into BizErrors, with code 400 unless NewBizErrCode is given another;
 * Raise and RaiseLogged do the throwing for the header's ErrIsNil, IsTrue and NotEmpty.
 */
#include "base/biz/biz_error.h"

#include "base/global/global.h"
#include "base/mlog/mlog.h"

namespace biz {

BizError NewBizErr(std::string msg) {
  return BizError(400, std::move(msg));
}

BizError NewBizErrCode(std::int16_t code, std::string msg) {
  return BizError(code, std::move(msg));
}

void RaiseLogged(std::string_view errText, const Msg& msg, std::span<const utils::FmtArg> params) {
  std::string line(msg.text);
  line += ": ";
  line += errText;
  // Written before Raise, which never returns; the log line keeps the placeholders of msg, while
  // the exception carries them filled.
  global::Log->Write(mlog::Level::Error, std::move(line), {}, msg.loc);
  Raise(msg.text, params, std::string(errText));
}

void Raise(std::string_view msg, std::span<const utils::FmtArg> params, std::string cause) {
  throw BizError(400, utils::SprintfArgs(msg, params), std::move(cause));
}

void ErrIsNilAppendErr(const utils::Err& err, std::string_view msg) {
  if (!err) return;
  const utils::FmtArg arg(err->Text);
  throw BizError(400, utils::SprintfArgs(msg, std::span<const utils::FmtArg>(&arg, 1)), err->Text);
}

}  // namespace biz
