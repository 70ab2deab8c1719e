/*
 * Fills text templates in two passes. Compiler scans the input once from front to back and builds
 * a tree of text, field and if nodes; parse then walks that tree with the parameters, so a syntax
 * error comes back before output exists. The scanning methods share one cursor and one line
 * counter, and whichever method moves the cursor past a newline has to count it, or later messages
 * name the wrong line. Open ifs sit on a stack of frames pointing into the unfinished tree, and
 * the innermost frame decides which list the next node joins.
 */
#include "base/utils/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utils/sprintf.h"
#include "base/utils/str_utils.h"

namespace utils {
namespace {

constexpr std::string_view kName = "tmpl";
constexpr std::string_view kSpaces = " \t\r\n";
constexpr std::string_view kSh = "sh";

struct Node {
  enum class Kind { Text, Field, If };
  Kind kind;
  std::string text;  // the text, or the parameter name
  int quotes = 0;    // Field: times the value goes through sh
  std::vector<Node> then;
  std::vector<Node> otherwise;
};
using Tree = std::vector<Node>;

struct Token {
  enum class Kind { Field, Ident, Keyword, Other };
  Kind kind;
  std::string text;  // fields keep their leading "."
  int line;
};

bool isSpace(char c) {
  return kSpaces.find(c) != std::string_view::npos;
}

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one token without being decoded. The
// cast matters: isalnum is undefined for a negative char.
bool isIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

// Only if, else and end are acted on. The other seven are recognized so that operand can call them
// unsupported keywords instead of undefined functions.
bool isKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"if",     "else",  "end",   "range",    "with",
                                                "define", "block", "break", "continue", "template"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// How a token reads in a message: keywords in angle brackets, the rest quoted (long
// ones cut after ten characters).
std::string describe(const Token& t) {
  if (t.kind == Token::Kind::Keyword) return "<" + t.text + ">";
  if (StrLen(t.text) > 10) return Quote(*SubString(t.text, 0, 10)) + "...";
  return Quote(t.text);
}

Error failure(int line, std::string_view message) {
  return Error{fmt::format("template: {}:{}: {}", kName, line, message)};
}

// Good for one Run, which moves the tree out. Nodes own copies of their text, so the tree does not
// depend on the viewed input afterwards.
class Compiler {
 public:
  explicit Compiler(std::string_view in) : in_(in) {}

  Result<Tree> Run() {
    bool trimNext = false;
    for (;;) {
      const auto open = in_.find("{{", pos_);
      std::string_view text = in_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      // Counted before trimming, since trimmed newlines still move the line number.
      line_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      if (trimNext) text.remove_prefix(std::min(text.find_first_not_of(kSpaces), text.size()));
      // The dash is a trim marker only with whitespace after it: "{{- .a}}" trims, while "{{-1}}"
      // goes to the lexer with its dash.
      const bool trimBefore = open != std::string_view::npos && open + 3 < in_.size() &&
                              in_[open + 2] == '-' && isSpace(in_[open + 3]);
      if (trimBefore) {
        const auto last = text.find_last_not_of(kSpaces);
        text = last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
      }
      if (!text.empty()) current().push_back({Node::Kind::Text, std::string(text), 0, {}, {}});
      if (open == std::string_view::npos) break;

      pos_ = open + 2;
      if (trimBefore) {
        // pos_ is at the dash; the whitespace after it is skipped along with it, so a newline
        // there must be counted here.
        if (in_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
      }
      Err err = in_.substr(pos_, 2) == "/*" ? comment(trimNext) : action(trimNext);
      if (err) return *err;
    }
    if (!frames_.empty()) return failure(line_, "unexpected EOF");
    return std::move(root_);
  }

 private:
  struct Frame {
    // Stays valid while the frame is open: new nodes then go into this node's own branches or
    // deeper, so the vector holding the node does not grow and reallocate.
    Node* node;
    bool inElse;
    bool chained;  // opened by {{else if}}: closed by the same {{end}} as its parent
  };

  std::vector<Node>& current() {
    if (frames_.empty()) return root_;
    return frames_.back().inElse ? frames_.back().node->otherwise : frames_.back().node->then;
  }

  // At a closing delimiter: its length, and whether it trims the text after it.
  std::size_t closing(std::size_t at, bool& trim) const {
    if (in_.substr(at, 2) == "}}") {
      trim = false;
      return 2;
    }
    // The whitespace before the dash belongs to the delimiter, so the length is 4 and the caller
    // has to count it if it is a newline.
    if (at + 4 <= in_.size() && isSpace(in_[at]) && in_.substr(at + 1, 3) == "-}}") {
      trim = true;
      return 4;
    }
    return 0;
  }

  Err comment(bool& trimNext) {
    const int startLine = line_;
    const auto end = in_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return failure(startLine, "unclosed comment");
    const auto body = in_.substr(pos_, end - pos_);
    line_ += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    pos_ = end + 2;
    const auto n = closing(pos_, trimNext);
    if (n == 0) return failure(startLine, "comment ends before closing delimiter");
    if (trimNext && in_[pos_] == '\n') ++line_;
    pos_ += n;
    return {};
  }

  Err lex(std::vector<Token>& tokens, bool& trimNext) {
    for (;;) {
      if (pos_ >= in_.size()) return failure(line_, "unclosed action");
      // Tested before whitespace is skipped, because " -}}" begins with whitespace that would
      // otherwise be lost, leaving the dash to be read as a token.
      if (const auto n = closing(pos_, trimNext)) {
        if (trimNext && in_[pos_] == '\n') ++line_;
        pos_ += n;
        return {};
      }
      const char c = in_[pos_];
      if (isSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
        continue;
      }
      const auto start = pos_;
      const auto u = static_cast<unsigned char>(c);
      // A dot starts a new token, so ".a.b" becomes ".a" and ".b", and operand then rejects the
      // second one: nested fields are not supported.
      if (c == '.' || isIdentChar(c)) {
        ++pos_;
        while (pos_ < in_.size() && isIdentChar(in_[pos_])) ++pos_;
        std::string word(in_.substr(start, pos_ - start));
        Token::Kind kind = Token::Kind::Ident;
        if (c == '.') {
          kind = word.size() > 1 ? Token::Kind::Field : Token::Kind::Other;
        } else if (isKeyword(word)) {
          kind = Token::Kind::Keyword;
        } else if (word == "true" || word == "false" || word == "nil" ||
                   std::isdigit(static_cast<unsigned char>(c))) {
          kind = Token::Kind::Other;
        }
        tokens.push_back({kind, std::move(word), line_});
        continue;
      }
      if (c == '|') {
        ++pos_;
        tokens.push_back({Token::Kind::Other, "|", line_});
        continue;
      }
      if (u < 0x20 || u == 0x7f) {
        return failure(line_, fmt::format("unrecognized character in action: U+{:04X}", u));
      }
      // Anything else (numbers, strings, variables, pipes...) is not part of our language.
      bool ignored;
      // The first character has already failed all three stop tests, so at least one is consumed
      // and lex moves on. The ignored flag keeps this look-ahead from touching trimNext.
      while (pos_ < in_.size() && !isSpace(in_[pos_]) && in_[pos_] != '|' &&
             closing(pos_, ignored) == 0) {
        ++pos_;
      }
      tokens.push_back({Token::Kind::Other, std::string(in_.substr(start, pos_ - start)), line_});
    }
  }

  // The value an action prints or tests: one field and nothing after it.
  Result<std::string> operand(const std::vector<Token>& tokens, std::size_t at,
                              std::string_view missing, int line) {
    if (at >= tokens.size()) return failure(line, missing);
    const Token& t = tokens[at];
    // Comes ahead of the Ident test, which would call sh an undefined function.
    if (isSh(t)) return failure(t.line, fmt::format("unexpected {} in operand", describe(t)));
    if (t.kind == Token::Kind::Ident) {
      return failure(t.line, fmt::format("function {} not defined", Quote(t.text)));
    }
    if (t.kind == Token::Kind::Keyword && t.text != "if" && t.text != "else" && t.text != "end") {
      return failure(t.line, fmt::format("unsupported keyword {}", Quote(t.text)));
    }
    if (t.kind != Token::Kind::Field) {
      return failure(t.line, fmt::format("unexpected {} in operand", describe(t)));
    }
    if (at + 1 < tokens.size()) {
      return failure(tokens[at + 1].line,
                     fmt::format("unexpected {} in operand", describe(tokens[at + 1])));
    }
    return t.text.substr(1);
  }

  static bool isSh(const Token& t) { return t.kind == Token::Kind::Ident && t.text == kSh; }
  static bool isPipe(const Token& t) { return t.kind == Token::Kind::Other && t.text == "|"; }

  // A printing action: a field, optionally as the argument of sh ("sh .a") and
  // followed by "| sh" stages.
  Err print(const std::vector<Token>& tokens) {
    std::size_t end = tokens.size();
    int quotes = 0;
    // Peels "| sh" pairs off the end. For "sh .a | sh" the four tokens shrink to two with quotes
    // at 1; the leading sh below makes it 2, and operand returns "a".
    while (end >= 2 && isPipe(tokens[end - 2]) && isSh(tokens[end - 1])) {
      end -= 2;
      ++quotes;
    }
    std::vector<Token> head(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(end));
    std::size_t at = 0;
    if (!head.empty() && isSh(head.front())) {
      if (head.size() != 2) {
        return failure(head.front().line,
                       fmt::format("wrong number of args for sh: want 1 got {}", head.size() - 1));
      }
      at = 1;
      ++quotes;
    }
    // head is empty for "{{| sh}}", so the line comes from tokens, which action has checked to be
    // non-empty.
    auto name = operand(head, at, "missing value for command", tokens.front().line);
    if (!name) return name.Failure();
    current().push_back({Node::Kind::Field, std::move(*name), quotes, {}, {}});
    return {};
  }

  void openIf(std::vector<Node>& into, std::string name, bool chained) {
    into.push_back({Node::Kind::If, std::move(name), 0, {}, {}});
    frames_.push_back({&into.back(), false, chained});
  }

  Err action(bool& trimNext) {
    std::vector<Token> tokens;
    if (auto err = lex(tokens, trimNext)) return err;
    if (tokens.empty()) return failure(line_, "missing value for command");
    const Token& first = tokens.front();
    if (first.kind != Token::Kind::Keyword || first.text == "range" || first.text == "with" ||
        first.text == "define" || first.text == "block" || first.text == "break" ||
        first.text == "continue" || first.text == "template") {
      return print(tokens);
    }
    if (first.text == "if") {
      auto name = operand(tokens, 1, "missing value for if", first.line);
      if (!name) return name.Failure();
      openIf(current(), std::move(*name), false);
      return {};
    }
    if (first.text == "else") {
      if (frames_.empty()) return failure(first.line, "unexpected {{else}}");
      if (frames_.back().inElse) return failure(first.line, "expected end; found {{else}}");
      if (tokens.size() > 1 && tokens[1].kind == Token::Kind::Keyword && tokens[1].text == "if") {
        auto name = operand(tokens, 2, "missing value for if", tokens[1].line);
        if (!name) return name.Failure();
        // Set before current() is called, so the nested if lands in the otherwise list of the one
        // it continues.
        frames_.back().inElse = true;
        openIf(current(), std::move(*name), true);
        return {};
      }
      if (tokens.size() > 1) {
        return failure(tokens[1].line, fmt::format("unexpected {} in else", describe(tokens[1])));
      }
      frames_.back().inElse = true;
      return {};
    }
    // end
    if (tokens.size() > 1) {
      return failure(tokens[1].line, fmt::format("unexpected {} in end", describe(tokens[1])));
    }
    // A chained frame is pushed only on top of another, so the bottom one is plain and the loop
    // below stops before the stack runs empty.
    if (frames_.empty()) return failure(first.line, "unexpected {{end}}");
    while (frames_.back().chained) frames_.pop_back();
    // Closes the plain if under the chain: in "{{if .a}}1{{else if .b}}2{{end}}" the loop drops
    // the frame for b and this drops the one for a.
    frames_.pop_back();
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Tree root_;
  std::vector<Frame> frames_;
};

// One POSIX shell word that the shell reads back as exactly `value`.
std::string shellWord(std::string_view value) {
  std::string word = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

void parse(const Tree& nodes, const std::map<std::string, std::string>& params, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Field: {
        const auto it = params.find(n.text);
        if (n.quotes == 0) {
          out += it == params.end() ? "<no value>" : it->second;
          break;
        }
        // A missing value quoted is an empty word, never the "<no value>" marker.
        std::string value = it == params.end() ? std::string() : it->second;
        // Each pass protects the value from one more shell reading: a b with quotes at 2 becomes
        // 'a b', then ''\''a b'\'''.
        for (int i = 0; i < n.quotes; ++i) value = shellWord(value);
        out += value;
        break;
      }
      case Node::Kind::If: {
        const auto it = params.find(n.text);
        // Only emptiness counts, so the values "0" and "false" are true.
        const bool truth = it != params.end() && !it->second.empty();
        parse(truth ? n.then : n.otherwise, params, out);
        break;
      }
    }
  }
}

}  // namespace

Result<std::string> TemplateParse(std::string_view text,
                                  const std::map<std::string, std::string>& params) {
  auto tree = Compiler(text).Run();
  if (!tree) return tree.Failure();
  std::string out;
  parse(*tree, params, out);
  return out;
}

}  // namespace utils
