#include "base/utils/sql_lexer.h"

#include <boost/beast/core/string.hpp>

namespace utils {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         u >= 0x80;
}

// The server starts a "-- " comment after more control bytes than these; reading fewer
// as comments only ever shows it more code.
bool StartsDashComment(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool EscapesIn(char quote, SqlEscapes escapes) {
  if (quote == '`') return false;
  if (quote == '\'') return escapes != SqlEscapes::None;
  return escapes == SqlEscapes::AllQuotes;
}

class Lexer {
 public:
  Lexer(std::string_view s, SqlEscapes escapes) : s_(s), escapes_(escapes) {}

  std::vector<std::string_view> Words() {
    std::vector<std::string_view> words;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\'' || c == '"' || c == '`') {
        skipQuoted(c);
      } else if (c == '#' || (c == '-' && peek(1) == '-' && StartsDashComment(peek(2)))) {
        skipLine();
      } else if (c == '/' && peek(1) == '*') {
        openComment();
      } else if (c == '*' && peek(1) == '/' && executable_) {
        executable_ = false;
        i_ += 2;
      } else if (IsDigit(c) || (c == '.' && IsDigit(peek(1)))) {
        skipNumber();
      } else if (IsWordByte(c)) {
        const std::size_t begin = i_;
        while (i_ < s_.size() && IsWordByte(s_[i_])) ++i_;
        words.push_back(s_.substr(begin, i_ - begin));
      } else {
        ++i_;
      }
    }
    return words;
  }

 private:
  // The byte k places ahead, or NUL past the end.
  char peek(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void skipQuoted(char quote) {
    const bool escapes = EscapesIn(quote, escapes_);
    for (++i_; i_ < s_.size(); ++i_) {
      if (escapes && s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == quote) {
        if (peek(1) != quote) break;
        ++i_;  // a doubled quote stands for itself
      }
    }
    i_ = i_ < s_.size() ? i_ + 1 : s_.size();
  }

  // The server also ends these at a NUL byte.
  void skipLine() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\0') ++i_;
  }

  void openComment() {
    std::size_t body = 0;
    if (peek(2) == '!') {
      body = i_ + 3;
    } else if ((peek(2) == 'M' || peek(2) == 'm') && peek(3) == '!') {
      body = i_ + 4;
    }
    if (body != 0) {
      // Code for the server, behind an optional version number.
      executable_ = true;
      i_ = body;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      return;
    }
    const std::size_t end = s_.find("*/", i_ + 2);
    i_ = end == std::string_view::npos ? s_.size() : end + 2;
  }

  // Digits, a fraction and an exponent with its sign; whatever follows starts afresh.
  void skipNumber() {
    auto digits = [&] {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    };
    digits();
    if (peek(0) == '.') {
      ++i_;
      digits();
    }
    if (peek(0) == 'e' || peek(0) == 'E') {
      const std::size_t sign = peek(1) == '+' || peek(1) == '-' ? 1 : 0;
      if (IsDigit(peek(1 + sign))) {
        i_ += 1 + sign;
        digits();
      }
    }
  }

  std::string_view s_;
  SqlEscapes escapes_;
  std::size_t i_ = 0;
  bool executable_ = false;  // inside /*! ... */ or /*M! ... */
};

}  // namespace

std::vector<std::string_view> SqlCodeWords(std::string_view sql, SqlEscapes escapes) {
  return Lexer(sql, escapes).Words();
}

bool SqlHasKeyword(std::string_view sql, std::string_view keyword) {
  for (SqlEscapes escapes : {SqlEscapes::AllQuotes, SqlEscapes::SingleQuotes, SqlEscapes::None}) {
    for (std::string_view word : SqlCodeWords(sql, escapes)) {
      if (boost::beast::iequals(word, keyword)) return true;
    }
  }
  return false;
}

}  // namespace utils
