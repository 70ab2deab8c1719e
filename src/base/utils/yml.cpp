/*
 * Reads a file whole, parses it with yaml-cpp and decodes scalar nodes. LoadYml runs ReadFile,
 * then Parse, then Decode; the header's templates for lists, sections and records recurse until
 * they reach the scalar overloads defined here. The path in "at" grows along that recursion and
 * ends up in Mismatch's message. Failures travel as return values, so Parse converts the
 * exceptions yaml-cpp throws while loading.
 */
#include "base/utils/yml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

#include "base/utils/parse.h"
#include "base/utils/unique_fd.h"

namespace utils::yml {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Go-style error text: the reason starts in lower case.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// yaml-cpp tags an untagged plain scalar "?" and an untagged quoted one "!", which is how 42 and
// "42" are told apart.
bool IsPlain(const YAML::Node& node) {
  return node.Tag() == "?";
}

bool HasCoreTag(const YAML::Node& node, std::string_view name) {
  return node.Tag() == std::string(kCoreTag) + std::string(name);
}

// yaml-cpp also takes words such as yes, no, on and off as booleans.
bool ParseBool(const YAML::Node& node, bool& out) {
  return YAML::convert<bool>::decode(node, out);
}

// Decimal with an optional sign, or 0x / 0o with their digits.
bool ParseInt(const std::string& text, std::int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  // A second sign is refused here; otherwise "+-5" would lose its plus and be read as -5.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  // The minus goes in with the digits because the magnitude of the smallest int64 does not fit in
  // an int64.
  const auto value = utils::ParseInt<std::int64_t>((negative ? "-" : "") + std::string(s), base);
  if (!value) return false;
  out = *value;
  return true;
}

// Matches whole numbers such as 12 too, so ShortTag has to test for integers first.
bool LooksFloat(const std::string& text) {
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(text, kFloat);
}

// The tag a scalar resolves to, in the short form the messages show.
std::string ShortTag(const YAML::Node& node) {
  if (node.IsNull()) return "!!null";
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  const std::string& tag = node.Tag();
  if (tag == "!") return "!!str";
  if (tag.starts_with(kCoreTag)) return "!!" + tag.substr(kCoreTag.size());
  if (tag != "?") return tag;
  bool b = false;
  std::int64_t i = 0;
  if (ParseBool(node, b)) return "!!bool";
  if (ParseInt(node.Scalar(), i)) return "!!int";
  // Integers too large for int64 are still integers.
  static const std::regex kInt(R"([-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)");
  // 99999999999999999999 fails ParseInt but is still shown as !!int.
  if (std::regex_match(node.Scalar(), kInt)) return "!!int";
  if (LooksFloat(node.Scalar())) return "!!float";
  return "!!str";
}

}  // namespace

Error Mismatch(const YAML::Node& node, std::string_view into, const std::string& at) {
  std::string text;
  // Marks count lines from 0, and a node without a position has -1, which leaves the prefix out.
  if (node.Mark().line >= 0) text = "line " + std::to_string(node.Mark().line + 1) + ": ";
  text += "cannot unmarshal " + ShortTag(node);
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  text += " into " + std::string(into);
  if (!at.empty()) text += " at " + at;
  return Error{text};
}

std::string Join(const std::string& at, std::string_view key) {
  return at.empty() ? std::string(key) : at + "." + std::string(key);
}

Err Decode(const YAML::Node& node, std::string& out, const std::string& at) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return Mismatch(node, "string", at);
  out = node.Scalar();
  return {};
}

Err Decode(const YAML::Node& node, std::int64_t& out, const std::string& at) {
  if (node.IsNull()) return {};
  std::int64_t value = 0;
  // A quoted "5" is refused, but !!int "5" passes through its explicit tag. Parsing goes into a
  // local, so out keeps its old value on failure.
  if (!node.IsScalar() || !(IsPlain(node) || HasCoreTag(node, "int")) ||
      !ParseInt(node.Scalar(), value)) {
    return Mismatch(node, "int64", at);
  }
  out = value;
  return {};
}

Err Decode(const YAML::Node& node, bool& out, const std::string& at) {
  if (node.IsNull()) return {};
  bool value = false;
  if (!node.IsScalar() || !(IsPlain(node) || HasCoreTag(node, "bool")) || !ParseBool(node, value)) {
    return Mismatch(node, "bool", at);
  }
  out = value;
  return {};
}

Result<YAML::Node> Parse(const std::string& text) {
  try {
    // Empty text loads as a null node, which the Decode overloads accept without changing their
    // target.
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return Error{where + e.msg};
  }
}

Result<std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec while the file is
  // open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Error{"open " + path + ": " + Reason(errno)};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A signal arriving before data was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // On Linux a directory opens read-only without error and fails only here.
    if (n < 0) return Error{"read " + path + ": " + Reason(errno)};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace utils::yml
