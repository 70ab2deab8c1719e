#pragma once

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/utils/datetime.h"
#include "base/utils/json_writer.h"

namespace utils {

/// True when a value counts as empty: false, 0, 0.0, a null pointer or holder, the
/// empty text, an absent date-time, and a record whose fields are all blank. A C++
/// container has no null state, so an empty one stands for the null list or map.
template <class T>
bool IsBlank(const T& v) {
  if constexpr (requires { v.IsBlankValue(); }) {
    return v.IsBlankValue();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_pointer_v<T> || std::is_same_v<T, std::nullptr_t> ||
                       json::IsSmartPtr<T>::value || json::IsOptional<T>::value) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return true;
    } else {
      return !v;
    }
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return v.UnixMicros == 0 && v.OffsetSeconds == 0;
  } else if constexpr (std::is_same_v<T, json::RawJson>) {
    return v.Text.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { static_cast<bool>(v); }) {
    return !static_cast<bool>(v);
  } else if constexpr (json::Described<T>) {
    using namespace boost::describe;
    bool blank = true;
    boost::mp11::mp_for_each<describe_bases<T, mod_any_access>>([&](auto base) {
      using B = typename decltype(base)::type;
      blank = blank && IsBlank(static_cast<const B&>(v));
    });
    boost::mp11::mp_for_each<describe_members<T, mod_any_access>>(
        [&](auto member) { blank = blank && IsBlank(v.*member.pointer); });
    return blank;
  } else {
    static_assert(sizeof(T) == 0, "no blank rule for this type");
  }
}

}  // namespace utils
