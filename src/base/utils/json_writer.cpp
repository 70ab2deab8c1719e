/*
 * Writes JSON by appending to a growing string. AppendBoostValue walks a tree depth first and
 * passes its keys, texts and numbers to the other functions here. A number JSON cannot express
 * does not stop the writing: the failure is reported through Out::Fail and null takes its place,
 * so finished text alone does not mean success.
 */
#include "base/utils/json_writer.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/utils/escape.h"
#include "base/utils/log_text.h"
#include "base/utils/sprintf.h"
#include "base/utils/utf8.h"

namespace utils::json {

// Changes one ASCII letter at most: "URLPath" becomes "uRLPath".
std::string LowerFirst(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        out += static_cast<char>(c);
      } else if (const std::string_view e = BackslashEscape(c, "\"\\\n\r\t\b\f"); !e.empty()) {
        out += e;
      } else {
        AppendHexByte(out, "\\u00", c);
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8Len(s, i);
    if (len == 0) {
      out += utils::kUtf8Replacement;  // each stray byte becomes U+FFFD
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript sources.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9; masking the lowest bit let one test catch
      // both.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
}

void AppendText(Out& out, std::string_view s) {
  // A TextCap of 0 means no limit. The length is compared before escaping, so the written form can
  // be longer than the cap.
  if (out.TextCap != 0 && s.size() > out.TextCap) {
    AppendString(out.Text, CapLogText(s, out.TextCap));
  } else {
    AppendString(out.Text, s);
  }
}

namespace {

template <class F>
void AppendFinite(Out& out, F v) {
  // JSON has no NaN or infinity; null keeps the text well formed.
  if (!std::isfinite(v)) {
    std::string text;
    AppendPlainFloat(text, v);
    out.Fail("json: unsupported value: " + text);
    out.Text += "null";
    return;
  }
  AppendPlainFloat(out.Text, v);
}

}  // namespace

void AppendNumber(Out& out, double v) {
  AppendFinite(out, v);
}
// Keeps the value a float on its way to AppendPlainFloat; widened to double, 0.1f would be
// 0.10000000149011612.
void AppendNumber(Out& out, float v) {
  AppendFinite(out, v);
}

void AppendInteger(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room. No NUL is written, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Recurses once per nesting level with no limit of its own; trees from Parse are held to
// kMaxDepth.
void AppendBoostValue(Out& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.Text += "null";
      break;
    case boost::json::kind::bool_:
      out.Text += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInteger(out.Text, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendUnsigned(out.Text, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendNumber(out, v.get_double());
      break;
    case boost::json::kind::string:
      // Goes past AppendText, so TextCap does not shorten texts inside a tree.
      AppendString(out.Text, v.get_string());
      break;
    case boost::json::kind::array: {
      out.Text += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.Text += ',';
        first = false;
        AppendBoostValue(out, e);
      }
      out.Text += ']';
      break;
    }
    case boost::json::kind::object: {
      out.Text += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.Text += ',';
        first = false;
        AppendString(out.Text, kv.key());
        out.Text += ':';
        AppendBoostValue(out, kv.value());
      }
      out.Text += '}';
      break;
    }
  }
}

}  // namespace utils::json
