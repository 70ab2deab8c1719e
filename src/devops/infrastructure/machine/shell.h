#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace machine {

/// A failed probe or script read. With Biz set, Text is what the operator is told and its
/// cause has been logged already; otherwise Text is the cause of a server error.
struct ProbeError {
  std::string Text;
  bool Biz = false;
};

/// A probe's value, or the failure that prevented it.
template <class T>
class ProbeResult {
 public:
  ProbeResult(T value) : v_(std::move(value)) {}
  ProbeResult(ProbeError error) : v_(std::move(error)) {}

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() { return std::get<0>(v_); }
  const T& Value() const { return std::get<0>(v_); }
  T& operator*() { return Value(); }
  T* operator->() { return &Value(); }
  const ProbeError& Failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProbeError> v_;
};

/// The text of the script file name + ".sh" in the directory of `server.shell-dir`
/// (default "./machine/shell", relative to the working directory), read once per name and then
/// served from shellCache (an empty file is read again each time). Fails with the business text
/// "获取shell文件失败", the cause logged, when the file cannot be read. Thread-safe.
ProbeResult<std::string> getShellContent(const std::string& name);

}  // namespace machine
