#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <climits>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utils/error.h"

// Generic work on records declared with Boost.Describe: field copy between records and
// filling a record from a map of named values. A record's base classes are its embedded
// records: their fields come first and sit one level deeper than its own.

namespace utils {

namespace detail {

template <class T>
inline constexpr bool kIsRecord =
    boost::describe::has_describe_members<T>::value&& std::is_class_v<T>;

// References: raw pointers, owning pointers and optionals.
template <class T>
struct RefTraits {
  static constexpr bool kIs = false;
};
template <class T>
struct RefTraits<T*> {
  static constexpr bool kIs = true;
  static constexpr bool kCanAllocate = false;
  using Elem = T;
};
template <class T>
struct RefTraits<std::shared_ptr<T>> {
  static constexpr bool kIs = true;
  static constexpr bool kCanAllocate = true;
  using Elem = T;
  static void Allocate(std::shared_ptr<T>& p) { p = std::make_shared<T>(); }
  static std::shared_ptr<T> Make(T v) { return std::make_shared<T>(std::move(v)); }
};
template <class T>
struct RefTraits<std::unique_ptr<T>> {
  static constexpr bool kIs = true;
  static constexpr bool kCanAllocate = true;
  using Elem = T;
  static void Allocate(std::unique_ptr<T>& p) { p = std::make_unique<T>(); }
  static std::unique_ptr<T> Make(T v) { return std::make_unique<T>(std::move(v)); }
};
template <class T>
struct RefTraits<std::optional<T>> {
  static constexpr bool kIs = true;
  static constexpr bool kCanAllocate = true;
  using Elem = T;
  static void Allocate(std::optional<T>& p) { p.emplace(); }
  static std::optional<T> Make(T v) { return std::optional<T>(std::move(v)); }
};

template <class T>
inline constexpr bool kIsRef = RefTraits<std::remove_cv_t<T>>::kIs;

template <class T>
struct ListTraits {
  static constexpr bool kIs = false;
};
template <class T, class A>
struct ListTraits<std::vector<T, A>> {
  static constexpr bool kIs = true;
  using Elem = T;
};

template <class T>
inline constexpr bool kIsList = ListTraits<std::remove_cv_t<T>>::kIs;

template <class T>
bool isNull(const T& ref) {
  if constexpr (std::is_pointer_v<T>) {
    return ref == nullptr;
  } else {
    return !static_cast<bool>(ref);
  }
}

template <class T>
struct IndirectTypeOf {
  using type = T;
};
template <class T>
requires kIsRef<T>
struct IndirectTypeOf<T> {
  using type = typename IndirectTypeOf<typename RefTraits<std::remove_cv_t<T>>::Elem>::type;
};
template <class T>
requires(!kIsRef<T> && kIsList<T>) struct IndirectTypeOf<T> {
  using type = typename IndirectTypeOf<typename ListTraits<std::remove_cv_t<T>>::Elem>::type;
};

}  // namespace detail

/// The type reached by following reference types and list types to their element type.
template <class T>
using IndirectType = std::remove_cv_t<typename detail::IndirectTypeOf<std::remove_cv_t<T>>::type>;

/// The value reached by following references until it is no longer one; nullptr when a
/// null reference is met on the way. Constness of the references is kept.
template <class T>
auto* Indirect(T& value) {
  if constexpr (detail::kIsRef<T>) {
    using Next = std::conditional_t<std::is_const_v<T> && !std::is_pointer_v<T>,
                                    const typename detail::RefTraits<std::remove_cv_t<T>>::Elem,
                                    typename detail::RefTraits<std::remove_cv_t<T>>::Elem>;
    using Out = std::remove_pointer_t<decltype(Indirect(std::declval<Next&>()))>;
    Out* out = nullptr;
    if (!detail::isNull(value)) out = Indirect(static_cast<Next&>(*value));
    return out;
  } else {
    return &value;
  }
}

namespace detail {

// Calls f(name, field, depth) for every public field of a record, those of its public
// bases first (recursively, one level deeper each), then its own, in declared order.
template <class T, class F>
void deepFields(T& obj, F&& f, int depth = 0) {
  using U = std::remove_cv_t<T>;
  using namespace boost::describe;
  boost::mp11::mp_for_each<describe_bases<U, mod_public>>([&](auto b) {
    using Base = typename decltype(b)::type;
    if constexpr (kIsRecord<Base>) {
      using BaseRef = std::conditional_t<std::is_const_v<T>, const Base&, Base&>;
      deepFields(static_cast<BaseRef>(obj), f, depth + 1);
    }
  });
  boost::mp11::mp_for_each<describe_members<U, mod_public>>(
      [&](auto m) { f(std::string_view(m.name), obj.*m.pointer, depth); });
}

// Finds a field by its exact name: the shallowest match wins, and two matches at that
// depth find nothing. Calls f(field) on the one found.
template <class T, class F>
bool visitField(T& obj, std::string_view name, F&& f) {
  int best = INT_MAX;
  int count = 0;
  deepFields(obj, [&](std::string_view n, auto&, int depth) {
    if (n != name) return;
    if (depth < best) {
      best = depth;
      count = 1;
    } else if (depth == best) {
      ++count;
    }
  });
  if (count != 1) return false;
  bool done = false;
  deepFields(obj, [&](std::string_view n, auto& field, int depth) {
    if (done || depth != best || n != name) return;
    done = true;
    f(field);
  });
  return true;
}

template <class T>
inline constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// A numeric cast that truncates floating values toward zero and wraps integers, without
// undefined behaviour for floating values out of range (those give the lowest int64).
template <class To, class From>
To castNumber(From v) {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if constexpr (std::is_unsigned_v<To>) {
      if (v >= 0 && v < 18446744073709551616.0) {
        return static_cast<To>(static_cast<std::uint64_t>(v));
      }
    }
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      return static_cast<To>(static_cast<std::int64_t>(v));
    }
    return static_cast<To>(std::numeric_limits<std::int64_t>::min());
  } else if constexpr (std::is_floating_point_v<From> && std::is_floating_point_v<To> &&
                       sizeof(To) < sizeof(From)) {
    // Beyond the narrower range the value becomes an infinity.
    if (v > std::numeric_limits<To>::max()) return std::numeric_limits<To>::infinity();
    if (v < std::numeric_limits<To>::lowest()) return -std::numeric_limits<To>::infinity();
    return static_cast<To>(v);
  } else {
    return static_cast<To>(v);
  }
}

template <class T>
inline constexpr bool kIsByteList =
    std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<char>>;

template <class To, class From>
inline constexpr bool kConverts = std::is_same_v<To, From> || (kIsNumber<To> && kIsNumber<From>) ||
                                  (std::is_same_v<To, std::string> && kIsByteList<From>) ||
                                  (kIsByteList<To> && std::is_same_v<From, std::string>);

// Sets one destination field from a source field; false when the caller must try a
// nested copy instead.
template <class To, class From>
bool set(To& to, const From& from) {
  if constexpr (std::is_const_v<To>) {
    return true;  // not writable: keeps its value
  } else if constexpr (kIsRef<To>) {
    if constexpr (kIsRef<From>) {
      if (isNull(from)) {
        to = To{};
        return true;
      }
    }
    if (isNull(to)) {
      // A raw pointer cannot be given a value of its own: the field keeps its value.
      if constexpr (!RefTraits<To>::kCanAllocate) {
        return true;
      } else {
        RefTraits<To>::Allocate(to);
      }
    }
    return set(*to, from);
  } else if constexpr (kConverts<To, From>) {
    if constexpr (std::is_same_v<To, From>) {
      to = from;
    } else if constexpr (kIsNumber<To>) {
      to = castNumber<To>(from);
    } else {
      to = To(from.begin(), from.end());
    }
    return true;
  } else if constexpr (kIsRef<From>) {
    if (isNull(from)) return true;
    return set(to, *from);
  } else {
    return false;
  }
}

template <class To, class From>
Err copyValue(To& to, const From& from);

// Both sides are records: field by field, by name.
template <class To, class From>
Err copyFields(To& to, const From& from) {
  Err err;
  deepFields(from, [&](std::string_view name, const auto&, int) {
    if (err) return;
    visitField(from, name, [&](const auto& src) {
      visitField(to, name, [&](auto& dst) {
        if constexpr (!std::is_const_v<std::remove_reference_t<decltype(dst)>>) {
          if (!set(dst, src)) err = copyValue(dst, src);
        }
      });
    });
  });
  return err;
}

template <class List, class Rec>
void appendRecord(List& list, Rec&& rec) {
  using Elem = typename ListTraits<List>::Elem;
  using R = std::remove_cvref_t<Rec>;
  if constexpr (std::is_same_v<Elem, R>) {
    list.push_back(std::forward<Rec>(rec));
  } else if constexpr (kIsRef<Elem>) {
    if constexpr (RefTraits<Elem>::kCanAllocate &&
                  std::is_same_v<typename RefTraits<Elem>::Elem, R>) {
      list.push_back(RefTraits<Elem>::Make(std::forward<Rec>(rec)));
    }
  }
}

// Both values have been followed through their references already.
template <class To, class From>
Err copyValue(To& to, const From& from) {
  if constexpr (kIsRef<To>) {
    auto* dst = Indirect(to);
    if (!dst) return Error{"copy to value is unaddressable"};
    return copyValue(*dst, from);
  } else if constexpr (kIsRef<From>) {
    const auto* src = Indirect(from);
    if (!src) return {};
    return copyValue(to, *src);
  } else {
    using SrcElem = IndirectType<From>;
    using DstElem = IndirectType<To>;
    if constexpr (!kIsRecord<SrcElem> && std::is_same_v<To, From>) {
      to = from;
      return {};
    } else if constexpr (!kIsRecord<SrcElem> || !kIsRecord<DstElem>) {
      return {};
    } else if constexpr (kIsList<To>) {
      auto one = [&](const auto& element) -> Err {
        DstElem rec{};
        if (const auto* src = Indirect(element)) {
          if constexpr (kIsRecord<std::remove_cvref_t<decltype(*src)>>) {
            if (auto err = copyFields(rec, *src)) return err;
          }
        }
        appendRecord(to, std::move(rec));
        return {};
      };
      if constexpr (kIsList<From>) {
        for (const auto& element : from) {
          if (auto err = one(element)) return err;
        }
        return {};
      } else {
        return one(from);
      }
    } else if constexpr (kIsList<From>) {
      // A list has no fields to give to a single record.
      return {};
    } else {
      return copyFields(to, from);
    }
  }
}

}  // namespace detail

/// Copies each field of fromValue into the same-named field of toValue (embedded base
/// records included; references followed; numbers converted as casts; lists of records
/// copied element by element). toValue must be a reference (pointer, owning pointer or
/// optional) to a record or to a list; a destination given by value, through a null
/// reference or through a reference to const gives "copy to value is unaddressable" and
/// nothing changes. A null fromValue copies nothing. Never throws.
template <class To, class From>
Err Copy(To&& toValue, const From& fromValue) {
  using T = std::remove_reference_t<To>;
  if constexpr (!detail::kIsRef<T>) {
    return Error{"copy to value is unaddressable"};
  } else {
    auto* dst = Indirect(toValue);
    using Dst = std::remove_pointer_t<decltype(dst)>;
    if constexpr (std::is_const_v<Dst>) {
      return Error{"copy to value is unaddressable"};
    } else {
      if (!dst) return Error{"copy to value is unaddressable"};
      const auto* src = Indirect(fromValue);
      if (!src) return {};
      return detail::copyValue(*dst, *src);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Map decoding

struct MapValue;
/// A map of named values, as Map2Struct reads it.
using ValueMap = std::map<std::string, MapValue>;
using ValueList = std::vector<MapValue>;
using Bytes = std::vector<std::uint8_t>;

/// A dynamically typed value of a ValueMap. The empty state is "nil" (the key is
/// skipped); a Ref is read through, and a null Ref or a null map counts as a null
/// reference (it resets the field it is decoded into).
struct MapValue {
  using Ref = std::shared_ptr<const MapValue>;
  using MapRef = std::shared_ptr<ValueMap>;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
               ValueList, MapRef, Ref>
      V;

  MapValue() = default;
  MapValue(bool b) : V(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) MapValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      V = static_cast<std::int64_t>(i);
    } else {
      V = static_cast<std::uint64_t>(i);
    }
  }
  MapValue(double d) : V(d) {}
  MapValue(const char* s) : V(std::string(s)) {}
  MapValue(std::string s) : V(std::move(s)) {}
  MapValue(Bytes b) : V(std::move(b)) {}
  MapValue(ValueList l) : V(std::move(l)) {}
  MapValue(MapRef m) : V(std::move(m)) {}
  MapValue(Ref r) : V(std::move(r)) {}
};

/// An underscore name in UpperCamelCase: "cpu_rate" gives "CpuRate".
std::string Case2Camel(std::string_view name);

namespace detail {

// Go's strconv.ParseInt(s, 0, bits) / ParseUint / ParseFloat(s, bits), with their
// error texts.
Result<std::int64_t> parseInt(std::string_view s, int bits);
Result<std::uint64_t> parseUint(std::string_view s, int bits);
Result<double> parseFloat(std::string_view s, int bits);

/// The value's own type name for messages ("string", "bool", "[]uint8", ...).
std::string_view valueTypeName(const MapValue& v);
/// Follows Ref values; nullptr for a null reference (nil, null Ref, null map).
const MapValue* readThrough(const MapValue& v);

// The shortest decimal text of a number, never in exponent form.
std::string plainFloat(double v);

Error unconvertible(std::string_view name, std::string_view fieldType, const MapValue& v);
Error unsupported(std::string_view name, std::string_view kind);
Error notRecord(std::string_view prefix);
Error parseFailure(std::string_view name, std::string_view as, const Error& cause);
Error intOverflowsUint(std::string_view name, std::int64_t v);
Error floatOverflowsUint(std::string_view name, double v);

/// Capitalises the first character and every one after a separator (a space or an
/// ASCII character other than a letter, a digit or "_").
std::string titleCase(std::string_view s);

/// Takes every dotted key out of m, grouped by the text before its last ".".
std::map<std::string, ValueMap> getInnerStructMaps(ValueMap& m);

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    constexpr std::string_view names[] = {"int8", "int16", "", "int32", "", "", "", "int64"};
    return names[sizeof(T) - 1];
  } else {
    constexpr std::string_view names[] = {"uint8", "uint16", "", "uint32", "", "", "", "uint64"};
    return names[sizeof(T) - 1];
  }
}

template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V, class C, class A>
struct IsMapLike<std::map<K, V, C, A>> : std::true_type {};

// All widths of a kind fold into one name.
template <class T>
constexpr std::string_view getKind() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsRef<T>) {
    return "ptr";
  } else if constexpr (kIsList<T>) {
    return "slice";
  } else if constexpr (std::is_array_v<T>) {
    return "array";
  } else if constexpr (IsMapLike<T>::value) {
    return "map";
  } else if constexpr (std::is_class_v<T>) {
    return "struct";
  } else {
    return "invalid";
  }
}

// Signed and unsigned fields differ only where a negative value meets an unsigned one
// and in which parser reads a text.
template <class T>
Err decodeInteger(std::string_view name, const MapValue& v, T& field) {
  constexpr bool kSigned = std::is_signed_v<T>;
  return std::visit(
      [&](const auto& x) -> Err {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          field = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          if (!kSigned && x < 0) return intOverflowsUint(name, x);
          field = static_cast<T>(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          field = kSigned ? static_cast<T>(static_cast<std::int64_t>(x)) : static_cast<T>(x);
        } else if constexpr (std::is_same_v<X, double>) {
          if (!kSigned && x < 0) return floatOverflowsUint(name, x);
          field = castNumber<T>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          constexpr int kBits = static_cast<int>(sizeof(T) * 8);
          auto r = [&] {
            if constexpr (kSigned) {
              return parseInt(x, kBits);
            } else {
              return parseUint(x, kBits);
            }
          }();
          if (!r) return parseFailure(name, kSigned ? "int" : "uint", r.Failure());
          field = static_cast<T>(*r);
        } else {
          return unconvertible(name, typeName<T>(), v);
        }
        return {};
      },
      v.V);
}

template <class T>
Err decodeFloat(std::string_view name, const MapValue& v, T& field) {
  return std::visit(
      [&](const auto& x) -> Err {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          field = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t> ||
                             std::is_same_v<X, double>) {
          field = castNumber<T>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          auto r = parseFloat(x, static_cast<int>(sizeof(T) * 8));
          if (!r) return parseFailure(name, "float", r.Failure());
          field = static_cast<T>(*r);
        } else {
          return unconvertible(name, typeName<T>(), v);
        }
        return {};
      },
      v.V);
}

inline Err decodeString(std::string_view name, const MapValue& v, std::string& field) {
  return std::visit(
      [&](const auto& x) -> Err {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          field = x ? "1" : "0";
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
          field = std::to_string(x);
        } else if constexpr (std::is_same_v<X, double>) {
          field = plainFloat(x);
        } else if constexpr (std::is_same_v<X, Bytes>) {
          field.assign(x.begin(), x.end());
        } else if constexpr (std::is_same_v<X, std::string>) {
          field = x;
        } else {
          return unconvertible(name, "string", v);
        }
        return {};
      },
      v.V);
}

template <class T>
Err decode(std::string_view name, const MapValue& value, T& field);

template <class T>
Err decodePtr(std::string_view name, const MapValue& v, T& field) {
  using Traits = RefTraits<T>;
  if constexpr (!Traits::kCanAllocate) {
    return unsupported(name, "ptr");
  } else if (isNull(field)) {
    typename Traits::Elem fresh{};
    if (auto err = decode(name, v, fresh)) return err;
    field = Traits::Make(std::move(fresh));
    return {};
  } else {
    return decode(name, v, *field);
  }
}

// One value into one field, by the field's kind.
template <class T>
Err decode(std::string_view name, const MapValue& value, T& field) {
  const MapValue* v = readThrough(value);
  if (!v) {
    field = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    return unsupported(name, getKind<T>());
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger(name, *v, field);
  } else if constexpr (std::is_floating_point_v<T>) {
    return decodeFloat(name, *v, field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decodeString(name, *v, field);
  } else if constexpr (kIsRef<T>) {
    return decodePtr(name, *v, field);
  } else {
    return unsupported(name, getKind<T>());
  }
}

template <class T>
Err map2Struct(ValueMap& m, T& record);

// Walks a dotted field path from a record; null references on the way get a new empty
// record. The last field must be a reference to a record, which is filled from group.
template <class T>
Err getFiledValueByPath(T& record, std::string_view prefix, std::string_view path,
                        ValueMap& group) {
  const auto dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const bool last = dot == std::string_view::npos;
  Err err;
  visitField(record, head, [&](auto& field) {
    using F = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_const_v<F>) {
      return;  // not writable: the group is skipped
    } else if constexpr (kIsRef<F>) {
      using E = typename RefTraits<F>::Elem;
      if constexpr (kIsRecord<E> && RefTraits<F>::kCanAllocate) {
        if (isNull(field)) RefTraits<F>::Allocate(field);
        err = last ? map2Struct(group, *field)
                   : getFiledValueByPath(*field, prefix, path.substr(dot + 1), group);
      } else if (last) {
        err = notRecord(prefix);
      }
    } else if constexpr (kIsRecord<F>) {
      if (last) {
        err = notRecord(prefix);
      } else {
        err = getFiledValueByPath(field, prefix, path.substr(dot + 1), group);
      }
    } else if (last) {
      err = notRecord(prefix);
    }
  });
  return err;
}

template <class T>
Err map2Struct(ValueMap& m, T& record) {
  for (auto& [prefix, group] : getInnerStructMaps(m)) {
    if (auto err = getFiledValueByPath(record, prefix, prefix, group)) return err;
  }
  for (const auto& [key, value] : m) {
    if (std::holds_alternative<std::monostate>(value.V)) continue;
    std::string name = titleCase(key);
    if (name.find('_') != std::string::npos) name = Case2Camel(name);
    Err err;
    visitField(record, name, [&](auto& field) {
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(field)>>) {
        err = decode(name, value, field);
      }
    });
    if (err) return err;
  }
  return {};
}

}  // namespace detail

/// Fills a record from a map of named values: a key names the field whose name is the
/// key title-cased ("cpuRate" and "cpu_rate" both fill CpuRate), values are converted
/// weakly into the field's kind, unknown keys and nil values are skipped. Dotted keys
/// ("Inner.name") are taken out of the map and fill the record behind the reference
/// field named by the prefix. Stops at the first failure, keeping what was filled.
template <class T>
Err Map2Struct(ValueMap& m, T& record) {
  static_assert(detail::kIsRecord<T>, "Map2Struct fills records declared with Boost.Describe");
  return detail::map2Struct(m, record);
}

/// The same for a map of texts, as ReverStrTemplate fills it; its dotted keys are taken
/// out as well.
template <class T>
Err Map2Struct(std::map<std::string, std::string>& m, T& record) {
  ValueMap values;
  for (auto it = m.begin(); it != m.end();) {
    values.emplace(it->first, MapValue(it->second));
    it = it->first.find('.') == std::string::npos ? std::next(it) : m.erase(it);
  }
  return Map2Struct(values, record);
}

}  // namespace utils
