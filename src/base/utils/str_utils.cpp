/*
 * Text helpers that measure in characters, where a well-formed UTF-8 sequence or a single stray
 * byte counts as one. StrLen, SubString and UnicodeIndex share the step in charWidth, so a
 * position from one can be passed to another. ReverStrTemplate builds on them to recover the
 * values of {name} placeholders from a filled-in text. StrTrim and Redacted work on bytes.
 */
#include "base/utils/str_utils.h"

#include <fmt/format.h>

#include <vector>

#include "base/utils/sprintf.h"
#include "base/utils/utf8.h"

namespace utils {
namespace {

// Length in bytes of the character starting at s[i]: a well-formed sequence or else
// one byte.
std::size_t charWidth(std::string_view s, std::size_t i) {
  const std::size_t n = Utf8Len(s, i);
  // A width of 0 would keep the loops that step by it from ever advancing.
  return n == 0 ? 1 : n;
}

// Byte offsets of every character start, plus the text's size at the end.
std::vector<std::size_t> charStarts(std::string_view s) {
  std::vector<std::size_t> starts;
  starts.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); i += charWidth(s, i)) starts.push_back(i);
  // The closing entry lets an end equal to the length be looked up like any other: "aé" gives 0,
  // 1, 3.
  starts.push_back(s.size());
  return starts;
}

}  // namespace

std::int64_t StrLen(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += charWidth(text, i)) ++n;
  return n;
}

// Removes spaces only; tabs and line breaks stay. A text of nothing but spaces becomes empty.
std::string StrTrim(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

// Takes characters from begin up to but not including end: "héllo" with 1 and 3 gives "él". Begin
// is clamped at both ends and end only from above, so a negative end, or one before the clamped
// begin, is an error.
Result<std::string> SubString(std::string_view text, std::int64_t begin, std::int64_t end) {
  const auto starts = charStarts(text);
  const auto length = static_cast<std::int64_t>(starts.size() - 1);
  if (begin < 0) begin = 0;
  if (begin > length) begin = length;
  if (end > length) end = length;
  if (end < 0 || end < begin) {
    return Error{
        fmt::format("substring bounds out of range [{}:{}] with length {}", begin, end, length)};
  }
  const auto from = starts[static_cast<std::size_t>(begin)];
  const auto to = starts[static_cast<std::size_t>(end)];
  return std::string(text.substr(from, to - from));
}

std::int64_t UnicodeIndex(std::string_view text, std::string_view part) {
  const auto at = text.find(part);
  if (at == std::string_view::npos) return -1;
  // The search yields a byte offset, so the characters before it are counted: "{" in "é{" is at
  // byte 2 but index 1.
  return StrLen(text.substr(0, at));
}

// Handles one placeholder a round. With "{a}-{b}" and "x - y", the anchor "-" ends the first
// value, "x"; the second round then compares "-{b}" with "- y" and takes "y". Values are stored as
// they are found, so a later failure leaves earlier ones in result, and a repeated name keeps its
// last value.
Err ReverStrTemplate(std::string_view tmpl, std::string_view text,
                     std::map<std::string, std::string>& result) {
  std::string tmplLeft(tmpl);
  std::string textLeft(text);
  for (;;) {
    const auto open = UnicodeIndex(tmplLeft, "{");
    const auto close = UnicodeIndex(tmplLeft, "}");
    if (close < 0) return Error{fmt::format("template {} has no \"}}\"", Quote(tmplLeft))};
    if (open > close) {
      return Error{
          fmt::format("template {} has a \"}}\" before its first \"{{\"", Quote(tmplLeft))};
    }
    auto name = SubString(tmplLeft, open + 1, close);
    if (!name) return name.Failure();
    auto after = SubString(tmplLeft, close + 1, StrLen(tmplLeft));
    if (!after) return after.Failure();
    const std::string rest = StrTrim(*after);
    const auto next = UnicodeIndex(rest, "{");
    std::string anchor = rest;
    if (next >= 0) {
      auto head = SubString(rest, 0, next);
      if (!head) return head.Failure();
      anchor = std::move(*head);
    }
    // With no literal after the placeholder the value runs to the end of the text. In "{a}{b}" the
    // first name therefore takes everything and the second is empty.
    const auto end = anchor.empty() ? StrLen(textLeft) : UnicodeIndex(textLeft, anchor);
    if (end < 0) {
      return Error{fmt::format("text {} has no {} after the value of {}", Quote(textLeft),
                               Quote(anchor), Quote(*name))};
    }
    auto raw = SubString(textLeft, open, end);
    if (!raw) {
      return Error{fmt::format("text {} has {} before the value of {} can start", Quote(textLeft),
                               Quote(anchor), Quote(*name))};
    }
    std::string value = StrTrim(*raw);
    if (next < 0) {
      result[*name] = std::move(value);
      return {};
    }
    // The value itself occurs in the text, so the index is never -1 here.
    const auto consumed = UnicodeIndex(textLeft, value) + StrLen(value);
    auto remaining = SubString(textLeft, consumed, StrLen(textLeft));
    if (!remaining) return remaining.Failure();
    result[*name] = std::move(value);
    // The anchor stays at the front of both remainders, and both are trimmed, so the next
    // placeholder's index in the template also marks where its value starts in the text.
    textLeft = StrTrim(*remaining);
    tmplLeft = rest;
  }
}

std::string Redacted(std::string text, std::string_view secret) {
  // An empty secret matches at each position, so the loop below would insert masks without end.
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "***";
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), kMask);
    // Searching resumes after the mask; otherwise a secret such as "*" would be found inside it
    // again and again.
    pos += kMask.size();
  }
  return text;
}

}  // namespace utils
