#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/utils/error.h"
#include "base/utils/is_blank.h"
#include "base/utils/json_writer.h"
#include "base/utils/sprintf.h"

namespace utils {

template <class T>
concept ErrorLike = std::derived_from<T, std::exception> || std::same_as<T, Error>;

/// A value of any type, held by shared const reference so that copies are cheap: what a
/// request records as its parameters, its answer data, or the failure it ended with.
/// It writes itself as JSON, answers IsBlank for the value it holds, and tells a text
/// and an error apart from other values.
class Any {
 public:
  enum class Kind { None, Text, Error, Other };

  Any() = default;
  Any(const char* s) : Any(std::string(s ? s : "")) {}
  Any(std::string_view s) : Any(std::string(s)) {}
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Any> &&
           !std::is_convertible_v<std::decay_t<T>, const char*> &&
           !std::same_as<std::decay_t<T>, std::string_view>) Any(T&& v)
      : p_(std::make_shared<const Holder<std::decay_t<T>>>(std::forward<T>(v))) {}

  bool HasValue() const { return p_ != nullptr; }
  Kind kind() const { return p_ ? p_->kind() : Kind::None; }
  /// The held value when it is exactly of type T; nullptr otherwise.
  template <class T>
  const T* Get() const {
    if (!p_ || p_->type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(p_.get())->value;
  }
  /// The text of a text, the message of an error; empty otherwise.
  std::string_view Text() const { return p_ ? p_->text() : std::string_view(); }
  /// The value in its default text form: a text as it is, a number in decimal, an
  /// error's message, anything else as JSON.
  std::string String() const { return p_ ? p_->string() : std::string("<nil>"); }

  void WriteJsonTo(json::Out& out) const {
    if (p_) {
      p_->writeJson(out);
    } else {
      out.Text += "null";
    }
  }
  bool IsBlankValue() const { return !p_ || p_->blank(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Kind kind() const = 0;
    virtual const std::type_info& type() const = 0;
    virtual std::string_view text() const = 0;
    virtual std::string string() const = 0;
    virtual void writeJson(json::Out& out) const = 0;
    virtual bool blank() const = 0;
  };

  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    Kind kind() const override {
      if constexpr (std::same_as<T, std::string>) {
        return Kind::Text;
      } else if constexpr (ErrorLike<T>) {
        return Kind::Error;
      } else {
        return Kind::Other;
      }
    }
    const std::type_info& type() const override { return typeid(T); }
    std::string_view text() const override {
      if constexpr (std::same_as<T, std::string>) {
        return value;
      } else if constexpr (std::same_as<T, Error>) {
        return value.Text;
      } else if constexpr (ErrorLike<T>) {
        return value.what();
      } else {
        return {};
      }
    }
    std::string string() const override {
      if constexpr (std::same_as<T, std::string> || ErrorLike<T>) {
        return std::string(text());
      } else if constexpr (std::is_arithmetic_v<T>) {
        return Sprintf("%v", value);
      } else if constexpr (json::Writable<T>()) {
        return json::ToJson(value);
      } else {
        return typeid(T).name();
      }
    }
    void writeJson(json::Out& out) const override {
      if constexpr (ErrorLike<T>) {
        // An error is shown by its message, as a text.
        json::AppendString(out.Text, text());
      } else if constexpr (json::Writable<T>()) {
        json::Put(out, value);
      } else {
        out.Fail(std::string("json: unsupported type: ") + typeid(T).name());
        out.Text += "null";
      }
    }
    bool blank() const override {
      if constexpr (ErrorLike<T>) {
        return false;
      } else if constexpr (json::Writable<T>()) {
        return IsBlank(value);
      } else {
        return false;
      }
    }
    T value;
  };

  std::shared_ptr<const Base> p_;
};

}  // namespace utils
