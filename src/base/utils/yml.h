#pragma once

#include <yaml-cpp/yaml.h>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utils/error.h"

namespace utils {

/// The YAML key of one field of a described record. A record type R lists its keys
/// with a function found by argument lookup:
///   constexpr auto YmlKeys(const R*) { return std::to_array<utils::YmlKey>({...}); }
/// Every described field must have a key (checked at compile time).
struct YmlKey {
  std::string_view Field;
  std::string_view Key;
};

namespace yml {

/// "line N: cannot unmarshal !!str `x` into int64 at a.b" for a node of the wrong kind.
Error Mismatch(const YAML::Node& node, std::string_view into, const std::string& at);
/// "a.b" from "a" and "b"; just "b" at the root.
std::string Join(const std::string& at, std::string_view key);

// Scalars: null leaves the value as it is; text takes any scalar; integers and
// booleans take only plain (unquoted) scalars of their own kind.
Err Decode(const YAML::Node& node, std::string& out, const std::string& at);
Err Decode(const YAML::Node& node, std::int64_t& out, const std::string& at);
Err Decode(const YAML::Node& node, bool& out, const std::string& at);

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
Err Decode(const YAML::Node& node, std::vector<T>& out, const std::string& at);
template <class T>
Err Decode(const YAML::Node& node, std::shared_ptr<T>& out, const std::string& at);
template <Described T>
Err Decode(const YAML::Node& node, T& out, const std::string& at);

template <class T>
constexpr std::string_view KeyOf(std::string_view field) {
  for (const YmlKey& k : YmlKeys(static_cast<const T*>(nullptr))) {
    if (k.Field == field) return k.Key;
  }
  return {};
}

template <class T>
Err Decode(const YAML::Node& node, std::vector<T>& out, const std::string& at) {
  if (node.IsNull()) return {};
  if (!node.IsSequence()) return Mismatch(node, "list", at);
  std::vector<T> items(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (Err err = Decode(node[i], items[i], at + "[" + std::to_string(i) + "]")) return err;
  }
  out = std::move(items);
  return {};
}

// A section: absent (null) unless the file holds it.
template <class T>
Err Decode(const YAML::Node& node, std::shared_ptr<T>& out, const std::string& at) {
  if (node.IsNull()) return {};
  auto value = std::make_shared<T>();
  if (Err err = Decode(node, *value, at)) return err;
  out = std::move(value);
  return {};
}

template <Described T>
Err Decode(const YAML::Node& node, T& out, const std::string& at) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Mismatch(node, "mapping", at);
  Err err;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto member) {
        using D = decltype(member);
        constexpr std::string_view key = KeyOf<T>(D::name);
        static_assert(!key.empty(), "a described field has no YAML key");
        if (err) return;
        for (const auto& kv : node) {
          if (kv.first.IsScalar() && kv.first.Scalar() == key) {
            err = Decode(kv.second, out.*D::pointer, Join(at, key));
            if (err) return;
          }
        }
      });
  return err;
}

/// Decodes a parsed document into out; the error names the line, the problem and the
/// dotted key.
template <class T>
Err DecodeNode(const YAML::Node& node, T& out) {
  return Decode(node, out, "");
}

/// Parses text as one YAML document; on a syntax error, "line N: " and the reason.
Result<YAML::Node> Parse(const std::string& text);

/// The whole file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace yml

/// Reads the file at path and decodes it into out. The file system's error comes back
/// unchanged; a decoding failure reads "无法解析 [<path>] -- <decoder message>" and leaves
/// out untouched. An empty file leaves out as it is.
template <class T>
Err LoadYml(const std::string& path, T& out) {
  auto text = yml::ReadFile(path);
  if (!text) return text.Failure();
  auto doc = yml::Parse(*text);
  T value = out;
  Err err = doc ? yml::DecodeNode(*doc, value) : doc.ErrOrNone();
  if (err) return Error{"无法解析 [" + path + "] -- " + err->Text};
  out = std::move(value);
  return {};
}

}  // namespace utils
