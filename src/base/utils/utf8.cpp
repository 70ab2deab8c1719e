#include "base/utils/utf8.h"

namespace utils {

namespace {

// The length of the sequence a lead byte starts and the range of its second byte; 0
// for a byte that starts none.
struct Lead {
  std::size_t len;
  unsigned char lo, hi;
};

Lead LeadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

}  // namespace

Utf8Step Utf8Next(std::string_view s, std::size_t i) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[i]));
  if (lead.len == 0) return {Utf8Step::Bad, 1};
  for (std::size_t k = 1; k < lead.len; ++k) {
    if (i + k >= s.size()) return {Utf8Step::Cut, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char lo = k == 1 ? lead.lo : 0x80;
    const unsigned char hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) return {Utf8Step::Bad, k};
  }
  return {Utf8Step::Char, lead.len};
}

std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const Utf8Step step = Utf8Next(s, i);
  return step.kind == Utf8Step::Char ? step.len : 0;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += kUtf8Replacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::size_t Utf8Floor(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // Step back over the continuation bytes of a character the cut would split.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 && max - cut < 3) {
    --cut;
  }
  if (cut < max && Utf8Len(s, cut) <= max - cut) cut = max;
  return cut;
}

}  // namespace utils
