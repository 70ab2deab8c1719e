#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/orm/conn.h"
#include "base/utils/datetime.h"

/// Mapping of described records onto tables: an entity is a struct described with
/// BOOST_DESCRIBE_STRUCT (bases included); its table is "t_" + the snake case of the
/// type's name (or of `static constexpr std::string_view kTypeName` when it declares
/// one), its columns the snake case of its field names, base fields first.
namespace orm {

/// Snake case: a lower-case letter or digit followed by a capital starts a new word;
/// everything is lower case ("CreatorId" -> "creator_id", "DbId" -> "db_id").
std::string SnakeCase(std::string_view name);

/// Wraps an identifier in back quotes.
std::string Quote(std::string_view ident);

namespace detail {

constexpr bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool IsLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
constexpr char Lower(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// The same rule at compile time, for the checks below.
struct FixedName {
  std::array<char, 128> text{};
  std::size_t size = 0;
  constexpr bool operator==(const FixedName& o) const {
    if (size != o.size) return false;
    for (std::size_t k = 0; k < size; ++k)
      if (text[k] != o.text[k]) return false;
    return true;
  }
};

constexpr FixedName SnakeFixed(std::string_view name) {
  FixedName out;
  for (std::size_t k = 0; k < name.size() && out.size + 2 < out.text.size(); ++k) {
    if (k > 0 && IsUpper(name[k]) && IsLowerOrDigit(name[k - 1])) out.text[out.size++] = '_';
    out.text[out.size++] = Lower(name[k]);
  }
  return out;
}

template <class T>
constexpr std::string_view PrettyName() {
  return __PRETTY_FUNCTION__;
}

// The unqualified name of T, read from the compiler's signature of PrettyName<T>.
template <class T>
constexpr std::string_view DerivedTypeName() {
  std::string_view s = PrettyName<T>();
  const auto start = s.find("T = ") + 4;
  auto end = s.find_first_of(";]", start);
  s = s.substr(start, end - start);
  if (const auto colons = s.rfind("::"); colons != std::string_view::npos)
    s.remove_prefix(colons + 2);
  return s;
}

}  // namespace detail

template <class T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public |
                                                        boost::describe::mod_inherited>;

template <class T>
constexpr std::size_t kFieldCount = boost::mp11::mp_size<Fields<T>>::value;

/// The entity type's own name, as its table name is made from it.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return detail::DerivedTypeName<T>();
  }
}

template <class T>
constexpr bool HasIdField() {
  bool found = false;
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    if (std::string_view(d.name) == "Id" && std::is_same_v<M, std::uint64_t>) found = true;
  });
  return found;
}

template <class T>
constexpr bool ColumnsDistinct() {
  std::array<detail::FixedName, kFieldCount<T>> names{};
  std::size_t n = 0;
  boost::mp11::mp_for_each<Fields<T>>([&](auto d) { names[n++] = detail::SnakeFixed(d.name); });
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      if (names[a] == names[b]) return false;
  return true;
}

/// Compile-time checks of a record used as a table row or a view.
template <class T>
constexpr bool CheckRecord() {
  static_assert(boost::describe::has_describe_members<T>::value,
                "describe the record with BOOST_DESCRIBE_STRUCT");
  static_assert(kFieldCount<T> > 0 && kFieldCount<T> <= 64, "a record has 1 to 64 fields");
  static_assert(ColumnsDistinct<T>(), "two fields of the record map to the same column");
  return true;
}

template <class T>
constexpr bool CheckEntity() {
  CheckRecord<T>();
  static_assert(HasIdField<T>(), "an entity needs the field `std::uint64_t Id`");
  return true;
}

/// Names of one record: its table and its columns in field order.
template <class T>
struct Meta {
  static const std::string& Table() {
    static const std::string name = "t_" + SnakeCase(TypeName<T>());
    return name;
  }
  static const std::array<std::string, kFieldCount<T>>& Columns() {
    static const auto cols = [] {
      std::array<std::string, kFieldCount<T>> out;
      std::size_t k = 0;
      boost::mp11::mp_for_each<Fields<T>>([&](auto d) { out[k++] = SnakeCase(d.name); });
      return out;
    }();
    return cols;
  }
  static const std::array<std::string_view, kFieldCount<T>>& FieldNames() {
    static const auto names = [] {
      std::array<std::string_view, kFieldCount<T>> out;
      std::size_t k = 0;
      boost::mp11::mp_for_each<Fields<T>>([&](auto d) { out[k++] = d.name; });
      return out;
    }();
    return names;
  }
  /// The position of the field named `name`, or -1.
  static int IndexOf(std::string_view name) {
    const auto& names = FieldNames();
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) return static_cast<int>(k);
    return -1;
  }
};

/// Calls f(index, field) for each field of the record, base fields first.
template <class T, class F>
void ForEachField(T& record, F&& f) {
  std::size_t k = 0;
  boost::mp11::mp_for_each<Fields<std::remove_const_t<T>>>(
      [&](auto d) { f(k++, record.*d.pointer); });
}

/// How one field type travels to and from the database.
template <class T>
struct Codec;

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Codec<T> {
  static constexpr Cell::Kind kKind = std::is_signed_v<T> ? Cell::Kind::Int : Cell::Kind::Uint;
  static bool IsZero(const T& v) { return v == 0; }
  static Value ToValue(const T& v) {
    Value out;
    if constexpr (std::is_signed_v<T>) {
      out.kind = Value::Kind::Int;
      out.i = v;
    } else {
      out.kind = Value::Kind::Uint;
      out.u = v;
    }
    return out;
  }
  static void FromCell(const Cell& c, T& v) {
    if constexpr (std::is_signed_v<T>)
      v = c.null ? 0 : static_cast<T>(c.i);
    else
      v = c.null ? 0 : static_cast<T>(c.u);
  }
};

template <>
struct Codec<bool> {
  static constexpr Cell::Kind kKind = Cell::Kind::Int;
  static bool IsZero(const bool& v) { return !v; }
  static Value ToValue(const bool& v) {
    Value out;
    out.kind = Value::Kind::Int;
    out.i = v ? 1 : 0;
    return out;
  }
  static void FromCell(const Cell& c, bool& v) { v = !c.null && c.i != 0; }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr Cell::Kind kKind = Cell::Kind::Double;
  static bool IsZero(const T& v) { return v == 0; }
  static Value ToValue(const T& v) {
    Value out;
    if constexpr (std::is_same_v<T, float>) {
      out.kind = Value::Kind::Float;
      out.f = v;
    } else {
      out.kind = Value::Kind::Double;
      out.d = static_cast<double>(v);
    }
    return out;
  }
  static void FromCell(const Cell& c, T& v) { v = c.null ? 0 : static_cast<T>(c.d); }
};

template <>
struct Codec<std::string> {
  static constexpr Cell::Kind kKind = Cell::Kind::Text;
  static bool IsZero(const std::string& v) { return v.empty(); }
  static Value ToValue(const std::string& v) {
    Value out;
    out.kind = Value::Kind::Text;
    out.text = v;
    return out;
  }
  static void FromCell(const Cell& c, std::string& v) {
    if (c.null)
      v.clear();
    else
      v.assign(c.text);
  }
};

template <>
struct Codec<utils::DateTime> {
  static constexpr Cell::Kind kKind = Cell::Kind::Time;
  static bool IsZero(const utils::DateTime& v) { return v == utils::DateTime{}; }
  static Value ToValue(const utils::DateTime& v) {
    Value out;
    out.kind = Value::Kind::Time;
    out.time = v;
    return out;
  }
  static void FromCell(const Cell& c, utils::DateTime& v) {
    v = c.null ? utils::DateTime{} : c.time;
  }
};

/// Absent is NULL and counts as zero.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr Cell::Kind kKind = Codec<T>::kKind;
  static bool IsZero(const std::optional<T>& v) { return !v.has_value(); }
  static Value ToValue(const std::optional<T>& v) { return v ? Codec<T>::ToValue(*v) : Value{}; }
  static void FromCell(const Cell& c, std::optional<T>& v) {
    if (c.null) {
      v.reset();
    } else {
      v.emplace();
      Codec<T>::FromCell(c, *v);
    }
  }
};

template <class F>
using CodecOf = Codec<std::remove_cvref_t<F>>;

}  // namespace orm
