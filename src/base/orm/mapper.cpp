#include "base/orm/mapper.h"

namespace orm {

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (k > 0 && detail::IsUpper(name[k]) && detail::IsLowerOrDigit(name[k - 1])) out += '_';
    out += detail::Lower(name[k]);
  }
  return out;
}

std::string Quote(std::string_view ident) {
  std::string out;
  out.reserve(ident.size() + 2);
  out += '`';
  for (char c : ident) {
    // Names come from declarations, but a back quote must never end the identifier.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace orm
