#include "base/utils/json_bind.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

namespace utils::json {

Result<boost::json::value> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"json: empty body"};
  }
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec == boost::json::error::too_deep) return Error{"json: nesting deeper than 64 levels"};
  if (ec) return Error{"json: " + ec.message()};
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  std::string what;
  switch (v.kind()) {
    case boost::json::kind::null:
      what = "null";
      break;
    case boost::json::kind::bool_:
      what = "bool";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      what = "number " + ToJson(v);
      break;
    case boost::json::kind::string:
      what = "string";
      break;
    case boost::json::kind::array:
      what = "array";
      break;
    case boost::json::kind::object:
      what = "object";
      break;
  }
  std::string text = "json: cannot unmarshal " + what + " into ";
  if (path.empty()) {
    text += "value";
  } else {
    text += "field ";
    text += path;
  }
  text += " of type ";
  text += type;
  return Error{std::move(text)};
}

}  // namespace utils::json
