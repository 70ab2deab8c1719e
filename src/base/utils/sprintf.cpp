/*
 * Expands Go-style format strings and writes quoted text and plain decimal numbers. SprintfArgs
 * walks the format once, gathers flags, width and precision into a Directive and hands it with the
 * next argument to FormatOne, which picks the text by verb and lets Pad bring it to width.
 * Mistakes in the format or the argument list do not fail the call; they appear in the result as
 * "%!" markers. Nothing is kept between calls.
 */
#include "base/utils/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utils/escape.h"
#include "base/utils/parse.h"
#include "base/utils/utf8.h"

namespace utils {
namespace {

std::string_view TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Int:
      return "int";
    case FmtArg::Kind::Uint:
      return "uint";
    case FmtArg::Kind::Float:
      return a.Float32() ? "float32" : "float64";
    case FmtArg::Kind::Bool:
      return "bool";
    case FmtArg::Kind::Text:
      return "string";
    case FmtArg::Kind::Error:
      return "*errors.errorString";
    case FmtArg::Kind::Nil:
      return "<nil>";
  }
  return "?";
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit value takes 20 characters, so the buffer cannot run out and the error code
  // is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The value as %v prints it.
std::string DefaultText(const FmtArg& a) {
  std::string out;
  switch (a.kind()) {
    case FmtArg::Kind::Int:
      AppendInt(out, a.Int());
      break;
    case FmtArg::Kind::Uint:
      AppendInt(out, a.Uint());
      break;
    case FmtArg::Kind::Float:
      // The argument holds a float widened to double. Narrowing it back makes 0.1f print as "0.1"
      // and not with the extra digits of its double value.
      if (a.Float32()) {
        AppendPlainFloat(out, static_cast<float>(a.Float()));
      } else {
        AppendPlainFloat(out, a.Float());
      }
      break;
    case FmtArg::Kind::Bool:
      // FmtArg keeps a bool in the signed integer member of its union, so Int() is the right
      // reader here.
      out = a.Int() ? "true" : "false";
      break;
    case FmtArg::Kind::Text:
    case FmtArg::Kind::Error:
      out = a.Text();
      break;
    case FmtArg::Kind::Nil:
      out = "<nil>";
      break;
  }
  return out;
}

std::string BadVerb(char verb, const FmtArg& a) {
  // For Nil both the type name and the value read "<nil>", so it is printed once instead of as
  // "<nil>=<nil>".
  if (a.kind() == FmtArg::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + std::string(TypeName(a)) + "=" + DefaultText(a) + ")";
}

// What stands between '%' and the verb. -1 means not given, which differs from 0: "%f" prints six
// decimals, "%.0f" none.
struct Directive {
  bool minus = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Width is a minimum counted in bytes; a longer body is written whole. '-' wins over '0', and
// zeros are used just for numbers. They go between the sign and the digits: "-5" at width 4
// becomes "-005".
void Pad(std::string& out, std::string body, const Directive& dir, bool numeric) {
  const auto width = static_cast<std::size_t>(dir.width < 0 ? 0 : dir.width);
  if (body.size() >= width) {
    out += body;
    return;
  }
  const std::size_t fill = width - body.size();
  if (dir.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (dir.zero && numeric) {
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(fill, '0');
    out.append(body, signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Fixed(double v, int precision) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, v);
  // snprintf returns the length it needed, so a value of 512 or more means the text was cut. Such
  // a number is written in its shortest plain form instead, which ignores the precision.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    std::string s;
    AppendPlainFloat(s, v);
    return s;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// A case that fits the argument writes it and returns; one that does not breaks out to BadVerb,
// whose marker is not padded. 'v' takes each kind, while a nil error fits only 'v' and gives
// "%!s(<nil>)" under 's'.
void FormatOne(std::string& out, char verb, const Directive& dir, const FmtArg& a) {
  const auto k = a.kind();
  switch (verb) {
    case 'v':
      Pad(out, DefaultText(a), dir,
          k == FmtArg::Kind::Int || k == FmtArg::Kind::Uint || k == FmtArg::Kind::Float);
      return;
    case 's':
      if (k == FmtArg::Kind::Text || k == FmtArg::Kind::Error) {
        std::string s(a.Text());
        // Precision caps the length in bytes, before padding: "%5.3s" turns "abcdef" into "abc"
        // and then into "  abc".
        if (dir.precision >= 0 && s.size() > static_cast<std::size_t>(dir.precision)) {
          s.resize(static_cast<std::size_t>(dir.precision));
        }
        Pad(out, std::move(s), dir, false);
        return;
      }
      break;
    case 'q':
      if (k == FmtArg::Kind::Text || k == FmtArg::Kind::Error) {
        Pad(out, Quote(a.Text()), dir, false);
        return;
      }
      break;
    case 'd':
      if (k == FmtArg::Kind::Int || k == FmtArg::Kind::Uint) {
        Pad(out, DefaultText(a), dir, true);
        return;
      }
      break;
    case 'f':
    case 'F':
      if (k == FmtArg::Kind::Float) {
        Pad(out, Fixed(a.Float(), dir.precision), dir, true);
        return;
      }
      break;
    case 't':
      if (k == FmtArg::Kind::Bool) {
        Pad(out, DefaultText(a), dir, false);
        return;
      }
      break;
    default:
      break;
  }
  out += BadVerb(verb, a);
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. It moves only when a verb takes one, so "%%" leaves it
  // alone.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    Directive dir;
    // Flags may come in any order and repeat; '+', ' ' and '#' are accepted but have no effect. A
    // leading '0' is taken here, so "%05d" means zero fill with width 5.
    for (; i < format.size(); ++i) {
      if (format[i] == '-') {
        dir.minus = true;
      } else if (format[i] == '0') {
        dir.zero = true;
      } else if (format[i] != '+' && format[i] != ' ' && format[i] != '#') {
        break;
      }
    }
    // Leaves the target as it was when no digit follows, so an absent width stays -1 and a bare
    // "." keeps precision 0.
    auto readNumber = [&](int& target) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          target = target * 10 + (format[i] - '0');
          // Capping after each digit keeps the next multiplication by ten within int, however many
          // digits are given.
          if (target > 1000000) target = 1000000;
          ++i;
        }
      }
    };
    readNumber(dir.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      dir.precision = 0;
      readNumber(dir.precision);
    }
    // The format ended inside a directive: "50%" gives "50%!(NOVERB)". Unused arguments are still
    // reported below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, dir, args[next++]);
  }
  // Leftover arguments are listed with their types: format "a" with 1 and "b" gives "a%!(EXTRA
  // int=1, string=b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t j = next; j < args.size(); ++j) {
      if (j != next) out += ", ";
      out += TypeName(args[j]);
      out += '=';
      out += DefaultText(args[j]);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // There is no step in the loop header because a multi-byte sequence advances by its own length
  // and an ASCII byte by one.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep a well-formed UTF-8 sequence, escape a stray byte.
      i += AppendPrintableUtf8(out, s, i);
      continue;
    }
    // Short escapes are tried first; an empty result means there is none, and then the remaining
    // control bytes and DEL are written in hex.
    if (const std::string_view e = BackslashEscape(c, "\"\\\a\b\f\n\r\t\v"); !e.empty()) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexByte(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// Moves the decimal point by hand to avoid an exponent. 12.5 arrives as digits "125" with exponent
// 1, so the point goes after two digits; 0.01 is "1" with exponent -2 and gets one zero after
// "0."; 100 is "1" with exponent 2 and gets two zeros appended. NaN and infinities leave early
// because they have no exponent to split off.
template <class F>
void AppendPlain(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Negative zero also equals 0, so the sign bit decides whether "-" is written.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form, then the point moved into place.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp10 = ParseSignedInt<int>(s.substr(e + 1)).value_or(0);
  // Count of digits before the decimal point; scientific form already has one there. Zero or less
  // means the number is below 1.
  const int point = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

}  // namespace

void AppendPlainFloat(std::string& out, double v) {
  AppendPlain(out, v);
}
void AppendPlainFloat(std::string& out, float v) {
  AppendPlain(out, v);
}

}  // namespace utils
