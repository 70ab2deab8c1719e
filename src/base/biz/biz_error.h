#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/utils/error.h"
#include "base/utils/sprintf.h"

namespace biz {

/// A business failure: raised anywhere below a handler, caught only by the request
/// pipeline, which answers {"code":Code(),"msg":Error(),"data":null}. Cause() is what
/// the log may add to it; it never reaches the client.
class BizError : public std::exception {
 public:
  BizError(std::int16_t code, std::string err, std::string cause = {})
      : code(code), err(std::move(err)), cause(std::move(cause)) {}

  const std::string& Error() const { return err; }
  std::int16_t Code() const { return code; }
  const std::string& Cause() const { return cause; }
  const char* what() const noexcept override { return err.c_str(); }

 private:
  std::int16_t code;
  std::string err;
  std::string cause;
};

/// A BizError with code 400.
BizError NewBizErr(std::string msg);
BizError NewBizErrCode(std::int16_t code, std::string msg);

/// A message format together with the source location of the assertion's caller.
struct Msg {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Msg(
      const S& text, std::source_location loc = std::source_location::current())
      : text(text), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

[[noreturn]] void RaiseLogged(std::string_view errText, const Msg& msg,
                              std::span<const utils::FmtArg> params);
[[noreturn]] void Raise(std::string_view msg, std::span<const utils::FmtArg> params,
                        std::string cause = {});

/// Nothing when err is absent. Otherwise logs msg (verbatim) + ": " + the error's text
/// at error level on the general logger, with the caller's location, and raises
/// NewBizErr(msg filled with params).
template <class... P>
void ErrIsNil(const utils::Err& err, Msg msg, const P&... params) {
  if (!err) return;
  const std::array<utils::FmtArg, sizeof...(P)> args{utils::FmtArg(params)...};
  RaiseLogged(err->Text, msg, args);
}

/// Nothing when err is absent; otherwise raises NewBizErr(msg filled with the error's
/// text). Nothing is logged.
void ErrIsNilAppendErr(const utils::Err& err, std::string_view msg);

/// Raises NewBizErr(msg filled with params) when exp is false.
template <class... P>
void IsTrue(bool exp, std::string_view msg, const P&... params) {
  if (exp) return;
  const std::array<utils::FmtArg, sizeof...(P)> args{utils::FmtArg(params)...};
  Raise(msg, args);
}

/// Raises NewBizErr(msg filled with params) when str is the empty text.
template <class... P>
void NotEmpty(std::string_view str, std::string_view msg, const P&... params) {
  if (!str.empty()) return;
  const std::array<utils::FmtArg, sizeof...(P)> args{utils::FmtArg(params)...};
  Raise(msg, args);
}

/// Raises NewBizErr(msg) unchanged (never used as a format) when data is null.
template <class P>
void NotNil(const P& data, std::string_view msg) {
  if (!static_cast<bool>(data)) throw NewBizErr(std::string(msg));
}

}  // namespace biz
