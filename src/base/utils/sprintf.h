#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/utils/error.h"

namespace utils {

/// One argument of Sprintf: a number, a bool, a text or an error (shown by its text).
class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, Text, Error, Nil };

  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) FmtArg(I i) : kind_(Kind::Int), i_(i) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FmtArg(U u) : kind_(Kind::Uint), u_(u) {}
  template <std::floating_point F>
  FmtArg(F f) : kind_(Kind::Float), f_(static_cast<double>(f)), float32_(sizeof(F) == 4) {}
  FmtArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Text), s_(s ? s : "") {}
  FmtArg(const Error& e) : kind_(Kind::Error), s_(e.Text) {}
  FmtArg(const Err& e)
      : kind_(e ? Kind::Error : Kind::Nil), s_(e ? std::string_view(e->Text) : "") {}
  FmtArg(const std::exception& e) : kind_(Kind::Error), s_(e.what()) {}

  Kind kind() const { return kind_; }
  std::int64_t Int() const { return i_; }
  std::uint64_t Uint() const { return u_; }
  double Float() const { return f_; }
  bool Float32() const { return float32_; }
  std::string_view Text() const { return s_; }

 private:
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
  };
  bool float32_ = false;
  std::string_view s_;
};

/// Fills a Go-style format: %s %d %v %q %f %% with optional flags '-', '0', width and
/// precision. A verb that does not fit its argument prints "%!d(string=x)"; a missing
/// argument "%!d(MISSING)"; extra arguments are appended as "%!(EXTRA type=value)".
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return SprintfArgs(format, list);
}

/// A text in double quotes with Go's escapes (\n, \t, \", \\, \xNN, \uNNNN).
std::string Quote(std::string_view s);

/// The shortest decimal form of a number that reads back the same, never in exponent
/// form ("12.5", "0.01", "100").
void AppendPlainFloat(std::string& out, double v);
void AppendPlainFloat(std::string& out, float v);

}  // namespace utils
