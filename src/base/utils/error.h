#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

/// A failure reported by a lower layer as a value: its text is what the layer above
/// shows (through an assertion) or logs.
struct Error {
  std::string Text;
};

/// Absent means success.
using Err = std::optional<Error>;

/// A value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() { return std::get<0>(v_); }
  const T& Value() const { return std::get<0>(v_); }
  T& operator*() { return Value(); }
  T* operator->() { return &Value(); }
  const Error& Failure() const { return std::get<1>(v_); }
  Err ErrOrNone() const { return Ok() ? Err{} : Err{Failure()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace utils
