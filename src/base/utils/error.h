#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

/// What kind of failure an Error is, so the layer above can decide what to do without
/// reading its text.
enum class ErrorKind {
  Failed,       // anything else: the text says what
  NotFound,     // no such record, file or entry
  Invalid,      // the input or a stored value is not acceptable
  Unavailable,  // a server or peer did not answer, or answered too late
  Stopped,      // the caller's own callback asked to stop early; not a fault
};

/// A failure reported by a lower layer as a value. Text is what the layer above shows
/// (through an assertion) or logs; Cause, when set, is the underlying detail for the log.
struct Error {
  std::string Text;
  ErrorKind Kind = ErrorKind::Failed;
  std::string Cause = {};

  bool Is(ErrorKind kind) const { return Kind == kind; }
};

inline Error NotFound(std::string text) { return Error{std::move(text), ErrorKind::NotFound}; }
inline Error Invalid(std::string text) { return Error{std::move(text), ErrorKind::Invalid}; }
inline Error Unavailable(std::string text, std::string cause = {}) {
  return Error{std::move(text), ErrorKind::Unavailable, std::move(cause)};
}
/// Returned by a callback that has had what it wanted.
inline Error Stop() { return Error{"stopped", ErrorKind::Stopped}; }

/// Absent means success.
using Err = std::optional<Error>;

/// True when err is set and of that kind.
inline bool Is(const Err& err, ErrorKind kind) { return err && err->Kind == kind; }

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
  bool Failed(ErrorKind kind) const { return !Ok() && Failure().Kind == kind; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace utils
