/*
 * Turns the texts and keys of a value map into numbers, type names and error messages for the
 * decoding templates. Integer parsing goes through one digit scanner that reports a failure kind,
 * which is then worded as an Error quoting the input. Float parsing checks the syntax itself and
 * leaves only the conversion to the C library, in a fixed locale. Dotted keys are split off into
 * groups, which lets the remaining keys be title-cased and matched to fields on their own.
 */
#include "base/utils/struct_utils.h"

#include <fmt/format.h>
#include <locale.h>

#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/utils/sprintf.h"

namespace utils {
namespace {

enum class NumFail { None, Syntax, Range };

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61). Other characters may change too, but only a
// letter yields a result in a to z, so comparisons with letters stay exact.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

Error numError(std::string_view fn, std::string_view s, NumFail f) {
  return Error{fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s),
                           f == NumFail::Range ? "value out of range" : "invalid syntax")};
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The last thing seen: '^' nothing yet, '0' a digit or base prefix, '_' an underscore, '!'
  // anything else. So "1_000" and "0x_1" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Digits with the base taken from the prefix; no sign.
NumFail scanUint(std::string_view s, int bits, std::uint64_t& out) {
  if (s.empty()) return NumFail::Syntax;
  const std::string_view s0 = s;
  std::uint64_t base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" drops to the octal branch, where
    // 'x' is no valid digit and gives a syntax failure.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero means octal: "010" gives 8 and "08" fails. For "0" alone nothing is left to
      // scan and the result stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case.
  const std::uint64_t maxVal = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  // The smallest n whose product with base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    std::uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
    } else {
      return NumFail::Syntax;
    }
    if (d >= base) return NumFail::Syntax;
    if (n >= cutoff) return NumFail::Range;
    n *= base;
    const std::uint64_t n1 = n + d;
    // The first test catches a wrapped addition, the second a narrower width: with 8 bits, "256"
    // reaches 250 + 6, above 255.
    if (n1 < n || n1 > maxVal) return NumFail::Range;
    n = n1;
  }
  // Checked against the text with its prefix, because an underscore directly after the prefix is
  // allowed.
  if (underscores && !underscoreOK(s0)) return NumFail::Syntax;
  out = n;
  return NumFail::None;
}

// The length of a well-formed decimal or hexadecimal floating literal at the start of s.
std::size_t scanFloat(std::string_view s, bool& underscores) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return 0;
  // In hexadecimal 'e' is itself a digit, so the exponent needs another letter.
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent without digits, as in "1e", makes the whole literal invalid instead of ending it
    // before the 'e'.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return 0;  // a hexadecimal mantissa needs a 'p' exponent
  }
  return i;
}

locale_t cLocale() {
  // Created once on first use and kept for the whole run. A fixed "C" locale keeps '.' as the
  // decimal point whatever locale the process has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
  return loc;
}

bool isSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of multi-byte UTF-8 characters do not separate words, so a letter after one is not
  // capitalised.
  if (u >= 0x80) return false;
  if (std::isalnum(u) || c == '_') return false;
  return true;
}

}  // namespace

namespace detail {

Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  std::uint64_t n = 0;
  if (auto f = scanUint(s, bits, n); f != NumFail::None) return numError("ParseUint", s, f);
  return n;
}

Result<std::int64_t> parseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t un = 0;
  if (auto f = scanUint(digits, bits, un); f != NumFail::None) return numError("ParseInt", s, f);
  // The magnitude may reach one more on the negative side: with 8 bits the cutoff is 128, so
  // "-128" passes and "128" is out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) {
    return numError("ParseInt", s, NumFail::Range);
  }
  // Negating while unsigned also covers the lowest int64, whose magnitude has no positive int64
  // counterpart.
  return neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
}

Result<double> parseFloat(std::string_view s, int bits) {
  {
    // These words have to be matched first, since the literal scanner finds no digits in them. A
    // signed "nan" is not accepted and ends as a syntax error.
    std::string_view word = s;
    double sign = 1;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
      sign = word[0] == '-' ? -1 : 1;
      word.remove_prefix(1);
      if (boost::beast::iequals(word, "inf") || boost::beast::iequals(word, "infinity"))
        return sign * HUGE_VAL;
    } else if (boost::beast::iequals(word, "inf") || boost::beast::iequals(word, "infinity")) {
      return HUGE_VAL;
    } else if (boost::beast::iequals(word, "nan")) {
      return std::nan("");
    }
  }
  bool underscores = false;
  const std::size_t n = scanFloat(s, underscores);
  if (n == 0 || n != s.size() || (underscores && !underscoreOK(s))) {
    return numError("ParseFloat", s, NumFail::Syntax);
  }
  // The C functions stop at an underscore and need a terminated string, which a string_view does
  // not promise.
  std::string clean;
  for (const char c : s) {
    if (c != '_') clean += c;
  }
  // A successful conversion does not clear errno, so an old ERANGE could otherwise pass for an
  // overflow.
  errno = 0;
  double v;
  if (bits == 32) {
    // Converting straight to float rounds once and detects overflow at float range: "1e39" fails
    // here but is fine for 64 bits.
    v = strtof_l(clean.c_str(), nullptr, cLocale());
  } else {
    v = strtod_l(clean.c_str(), nullptr, cLocale());
  }
  // ERANGE also reports an underflow; only an overflow is an error.
  if (errno == ERANGE && std::isinf(v)) return numError("ParseFloat", s, NumFail::Range);
  return v;
}

// The result points into v or a value it refers to, so it must not outlive them.
const MapValue* readThrough(const MapValue& v) {
  const MapValue* p = &v;
  for (;;) {
    if (std::holds_alternative<std::monostate>(p->V)) return nullptr;
    if (const auto* m = std::get_if<MapValue::MapRef>(&p->V); m && !*m) return nullptr;
    const auto* r = std::get_if<MapValue::Ref>(&p->V);
    if (!r) return p;
    if (!*r) return nullptr;
    p = r->get();
  }
}

std::string_view valueTypeName(const MapValue& v) {
  const MapValue* p = readThrough(v);
  if (!p) return "<nil>";
  // Indexed by the position of the alternative in MapValue::V, so both orders must change
  // together. The last entry is for Ref, which readThrough has already followed.
  static constexpr std::string_view names[] = {
      "<nil>",   "bool",           "int64",
      "uint64",  "float64",        "string",
      "[]uint8", "[]interface {}", "map[string]interface {}",
      "<nil>"};
  return names[p->V.index()];
}

std::string plainFloat(double v) {
  std::string out;
  AppendPlainFloat(out, v);
  return out;
}

Error unconvertible(std::string_view name, std::string_view fieldType, const MapValue& v) {
  return Error{fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, fieldType,
                           valueTypeName(v))};
}

Error unsupported(std::string_view name, std::string_view kind) {
  return Error{fmt::format("{}: unsupported type: {}", name, kind)};
}

Error notRecord(std::string_view prefix) {
  return Error{std::string(prefix) + "不是结构体"};
}

Error parseFailure(std::string_view name, std::string_view as, const Error& cause) {
  return Error{fmt::format("cannot parse '{}' as {}: {}", name, as, cause.Text)};
}

Error intOverflowsUint(std::string_view name, std::int64_t v) {
  return Error{fmt::format("cannot parse '{}', {} overflows uint", name, v)};
}

Error floatOverflowsUint(std::string_view name, double v) {
  return Error{fmt::format("cannot parse '{}', {:.6f} overflows uint", name, v)};
}

std::string titleCase(std::string_view s) {
  std::string out(s);
  // Starting as a space makes the first character count as following a separator.
  char prev = ' ';
  for (char& c : out) {
    const char here = c;
    if (isSeparator(prev) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    prev = here;
  }
  return out;
}

std::map<std::string, ValueMap> getInnerStructMaps(ValueMap& m) {
  std::map<std::string, ValueMap> groups;
  for (auto it = m.begin(); it != m.end();) {
    // Splitting at the last dot puts "A.B.name" under group "A.B" with key "name"; the group name
    // can still be a path.
    const auto dot = it->first.rfind('.');
    if (dot == std::string::npos) {
      ++it;
      continue;
    }
    // The value is moved out before erase destroys its entry, and erase supplies the next
    // position.
    groups[it->first.substr(0, dot)][it->first.substr(dot + 1)] = std::move(it->second);
    it = m.erase(it);
  }
  return groups;
}

}  // namespace detail

std::string Case2Camel(std::string_view name) {
  // Underscores do not separate words for titleCase, so they become spaces first: "cpu_rate", "cpu
  // rate", "Cpu Rate", "CpuRate". Spaces already in the name are dropped as well.
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  std::string out;
  for (const char c : detail::titleCase(spaced)) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace utils
