// The statement lexer of the query console: any text ends in words taken from it, in
// order and apart, and a keyword it reports is really in the text.
#include <string>

#include "base/utils/sql_lexer.h"
#include "check.h"

namespace {

bool WordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '$' || u >= 0x80;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  for (auto escapes :
       {utils::SqlEscapes::AllQuotes, utils::SqlEscapes::SingleQuotes, utils::SqlEscapes::None}) {
    const char* after = sql.data();
    for (std::string_view word : utils::SqlCodeWords(sql, escapes)) {
      fuzz::Check(!word.empty(), "a word is never empty");
      fuzz::Check(word.data() >= after && word.data() + word.size() <= sql.data() + sql.size(),
                  "words lie in the text, in order, apart");
      fuzz::Check(!(word[0] >= '0' && word[0] <= '9'), "a word never begins with a digit");
      for (char c : word) fuzz::Check(WordByte(c), "a word holds word bytes only");
      after = word.data() + word.size();
    }
  }
  if (utils::SqlHasKeyword(sql, "into")) {
    fuzz::Check(Lower(sql).find("into") != std::string::npos, "a keyword found is in the text");
  }
  return 0;
}
