#pragma once

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utils/datetime.h"
#include "base/utils/error.h"

/// JSON text of values, generic over Boost.Describe declarations.
///
/// A described record is an object: its bases first (flat), then its members in
/// declared order. Keys are the field names with the first letter in lower case
/// (`CreateTime` -> "createTime") unless the type says otherwise:
///   struct Form { static constexpr bool kJsonFieldNames = true; ... };  // keys "Sql", "Type"
///   struct DbSql : model::Model {
///     static constexpr utils::json::Rename kJsonRenames[] = {{"DbId", "db_id"}};
///     ...
///   };
namespace utils::json {

struct Rename {
  std::string_view Field;
  std::string_view Key;
};

/// A JSON text written as it is (it must be valid JSON).
struct RawJson {
  std::string Text;
};

/// The output of a write: the text, and the first failure met (a number JSON cannot
/// hold). A failed write's text is not to be used.
struct Out {
  std::string Text;
  Err Failure;
  /// When not 0, a text value longer than this many bytes is written cut, with its
  /// length noted (utils::CapLogText): for logs.
  std::size_t TextCap = 0;
  void Fail(std::string why) {
    if (!Failure) Failure = Error{std::move(why)};
  }
};

/// "CreateTime" -> "createTime".
std::string LowerFirst(std::string_view name);

template <class T>
constexpr bool UsesFieldNames() {
  if constexpr (requires { T::kJsonFieldNames; }) {
    return T::kJsonFieldNames;
  } else {
    return false;
  }
}

/// Whether the field `field` of the record type T is never written (secrets):
///   struct Account : model::Model {
///     static constexpr std::string_view kJsonHidden[] = {"Password"};
///     ...
///   };
template <class T>
constexpr bool HiddenField(std::string_view field) {
  if constexpr (requires { T::kJsonHidden; }) {
    for (std::string_view h : T::kJsonHidden) {
      if (h == field) return true;
    }
  }
  return false;
}

/// The JSON key of the field `field` of the record type T.
template <class T>
std::string KeyOf(std::string_view field) {
  if constexpr (requires { T::kJsonRenames; }) {
    for (const Rename& r : T::kJsonRenames) {
      if (r.Field == field) return std::string(r.Key);
    }
  }
  if constexpr (UsesFieldNames<T>()) {
    return std::string(field);
  } else {
    return LowerFirst(field);
  }
}

void AppendString(std::string& out, std::string_view s);
/// A text value: AppendString, capped as out.TextCap says.
void AppendText(Out& out, std::string_view s);
void AppendNumber(Out& out, double v);
void AppendNumber(Out& out, float v);
void AppendInteger(std::string& out, std::int64_t v);
void AppendUnsigned(std::string& out, std::uint64_t v);
void AppendBoostValue(Out& out, const boost::json::value& v);

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
void Put(Out& out, const T& v);

/// Whether Put accepts T (records are taken on trust: their fields are checked when
/// they are written).
template <class T>
constexpr bool Writable() {
  if constexpr (requires(const T& v, Out& o) { v.WriteJsonTo(o); }) {
    return true;
  } else if constexpr (std::is_arithmetic_v<T> ||
                       std::is_convertible_v<const T&, std::string_view> ||
                       std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                       std::is_same_v<T, DateTime> || std::is_same_v<T, RawJson> ||
                       std::is_same_v<T, boost::json::value> ||
                       std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return Writable<typename T::value_type>();
  } else if constexpr (IsSmartPtr<T>::value) {
    return Writable<std::remove_cv_t<typename T::element_type>>();
  } else if constexpr (std::is_pointer_v<T>) {
    return Writable<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (IsSequence<T>::value) {
    return Writable<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return Writable<typename T::mapped_type>();
  } else {
    return Described<T>;
  }
}

template <class K>
std::string MapKey(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys are texts or integers");
    std::string s;
    if constexpr (std::is_signed_v<K>) {
      AppendInteger(s, k);
    } else {
      AppendUnsigned(s, k);
    }
    return s;
  }
}

template <class T>
void PutFields(Out& out, const T& v, bool& first) {
  using namespace boost::describe;
  boost::mp11::mp_for_each<describe_bases<T, mod_any_access>>([&](auto base) {
    using B = typename decltype(base)::type;
    PutFields<B>(out, static_cast<const B&>(v), first);
  });
  boost::mp11::mp_for_each<describe_members<T, mod_public>>([&](auto member) {
    using M = decltype(member);
    if (HiddenField<T>(M::name)) return;
    // The quoted key and its colon, made once per field rather than per value.
    static const std::string head = [] {
      std::string h;
      AppendString(h, KeyOf<T>(M::name));
      return h += ':';
    }();
    if (!first) out.Text += ',';
    first = false;
    out.Text += head;
    Put(out, v.*member.pointer);
  });
}

/// Writes v as JSON onto out.
template <class T>
void Put(Out& out, const T& v) {
  if constexpr (requires { v.WriteJsonTo(out); }) {
    v.WriteJsonTo(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.Text += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInteger(out.Text, v);
    } else {
      AppendUnsigned(out.Text, v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      AppendNumber(out, v);
    } else {
      AppendNumber(out, static_cast<double>(v));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendText(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    out.Text += "null";
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out.Text += '"';
    out.Text += v.Rfc3339();
    out.Text += '"';
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.Text += v.Text.empty() ? std::string_view("null") : std::string_view(v.Text);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    AppendBoostValue(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    AppendBoostValue(out, boost::json::value(v));
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (v) {
      Put(out, *v);
    } else {
      out.Text += "null";
    }
  } else if constexpr (IsSequence<T>::value) {
    out.Text += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.Text += ',';
      first = false;
      Put(out, e);
    }
    out.Text += ']';
  } else if constexpr (IsMap<T>::value) {
    // Keys sorted, so the same map always reads the same.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, e] : v) items.emplace_back(MapKey(k), &e);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.Text += '{';
    bool first = true;
    for (const auto& [k, e] : items) {
      if (!first) out.Text += ',';
      first = false;
      AppendString(out.Text, k);
      out.Text += ':';
      Put(out, *e);
    }
    out.Text += '}';
  } else if constexpr (Described<T>) {
    out.Text += '{';
    bool first = true;
    PutFields(out, v, first);
    out.Text += '}';
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

/// The JSON text of v, or the reason it cannot be written (NaN, infinities).
template <class T>
utils::Result<std::string> Marshal(const T& v) {
  Out out;
  Put(out, v);
  if (out.Failure) return std::move(*out.Failure);
  return std::move(out.Text);
}

/// The JSON text of v; the empty text when it cannot be written.
template <class T>
std::string ToJson(const T& v) {
  auto r = Marshal(v);
  return r.Ok() ? std::move(r.Value()) : std::string();
}

}  // namespace utils::json
