#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utils/error.h"
#include "base/utils/json_writer.h"

/// Decoding of a JSON text into a described record: keys matched to the record's JSON
/// keys or field names without regard to letter case, unknown keys ignored, missing
/// keys leave their field as it was, null leaves a field as it was (an optional becomes
/// empty); a value of the wrong JSON type or out of range for its field is an error.
namespace utils::json {

/// Deepest nesting of arrays and objects a body may have.
inline constexpr std::size_t kMaxDepth = 64;

/// Most values (scalars, texts, arrays and objects alike) a text may hold.
inline constexpr std::size_t kMaxValues = 1'000'000;

/// The error of a text past kMaxValues or past the memory budget of its parse.
inline constexpr std::string_view kTooLarge = "request body too large";

/// Bytes the tree of a text of textSize bytes may take while it is built and held:
/// three times the text plus 1 MiB, enough for any text that is not mostly punctuation.
std::size_t ParseBudget(std::size_t textSize);

/// Parses text as one JSON value, bounded in depth (kMaxDepth), in values (kMaxValues)
/// and in memory (ParseBudget); the error is the parser's text or kTooLarge.
Result<boost::json::value> Parse(std::string_view text);

/// "json: cannot unmarshal <what> into field <path> of type <type>".
Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsSequence<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <class T>
Err Decode(const boost::json::value& v, T& out, const std::string& path);

template <class I>
Err DecodeInteger(const boost::json::value& v, I& out, const std::string& path) {
  using L = std::numeric_limits<I>;
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x < static_cast<std::int64_t>(L::min()) || x > static_cast<std::int64_t>(L::max())) {
        return TypeError(v, path, TypeName<I>());
      }
    } else {
      if (x < 0 || static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(L::max())) {
        return TypeError(v, path, TypeName<I>());
      }
    }
    out = static_cast<I>(x);
    return {};
  }
  if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    if (x > static_cast<std::uint64_t>(L::max())) return TypeError(v, path, TypeName<I>());
    out = static_cast<I>(x);
    return {};
  }
  return TypeError(v, path, TypeName<I>());
}

template <class T>
Err DecodeFields(const boost::json::object& obj, T& out, const std::string& path) {
  using namespace boost::describe;
  Err err;
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    // An exact key first, then a match without regard to case, as a key may be
    // spelled either way by a client.
    bool done = false;
    for (int pass = 0; pass < 2 && !done && !err; ++pass) {
      auto tryFields = [&](auto& self, auto& rec) -> void {
        using R = std::remove_reference_t<decltype(rec)>;
        boost::mp11::mp_for_each<describe_bases<R, mod_any_access>>([&](auto base) {
          using B = typename decltype(base)::type;
          if (!done && !err) self(self, static_cast<B&>(rec));
        });
        boost::mp11::mp_for_each<describe_members<R, mod_public>>([&](auto member) {
          if (done || err) return;
          const std::string jsonKey = KeyOf<R>(member.name);
          const bool match = pass == 0 ? key == jsonKey
                                       : (boost::beast::iequals(key, jsonKey) ||
                                          boost::beast::iequals(key, member.name));
          if (!match) return;
          done = true;
          err = Decode(kv.value(), rec.*member.pointer,
                       path.empty() ? jsonKey : path + "." + jsonKey);
        });
      };
      tryFields(tryFields, out);
    }
    if (err) return err;
  }
  return {};
}

template <class T>
Err Decode(const boost::json::value& v, T& out, const std::string& path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (Err e = Decode(v, inner, path)) return e;
    out = std::move(inner);
    return {};
  } else {
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<T, boost::json::value>) {
      out = v;
      return {};
    } else if constexpr (std::is_same_v<T, RawJson>) {
      out.Text = ToJson(v);
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, path, "bool");
      out = v.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return DecodeInteger(v, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(v, path, TypeName<T>());
      const double d = v.to_number<double>();
      if constexpr (std::is_same_v<T, float>) {
        if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
          return TypeError(v, path, "float32");
        }
      }
      out = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, path, "string");
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    } else if constexpr (IsSequence<T>::value) {
      if (!v.is_array()) return TypeError(v, path, "array");
      const auto& arr = v.get_array();
      T result;
      if constexpr (requires { result.resize(0); }) result.resize(arr.size());
      if (result.size() < arr.size() && arr.size() != 0) {
        return TypeError(v, path, "array");
      }
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (Err e = Decode(arr[i], result[i], path + "[" + std::to_string(i) + "]")) return e;
      }
      out = std::move(result);
      return {};
    } else if constexpr (IsMap<T>::value) {
      static_assert(std::is_same_v<typename T::key_type, std::string>, "map keys are texts");
      if (!v.is_object()) return TypeError(v, path, "object");
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type item{};
        std::string key(kv.key());
        if (Err e = Decode(kv.value(), item, path.empty() ? key : path + "." + key)) return e;
        out[key] = std::move(item);
      }
      return {};
    } else if constexpr (Described<T>) {
      if (!v.is_object()) return TypeError(v, path, "object");
      return DecodeFields(v.get_object(), out, path);
    } else {
      static_assert(sizeof(T) == 0, "type cannot be decoded from JSON");
    }
  }
}

/// Decodes the JSON text into out. Fields the text does not name keep their values.
template <class T>
Err Bind(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.Failure();
  return Decode(parsed.Value(), out, std::string());
}

}  // namespace utils::json
