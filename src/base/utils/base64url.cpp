#include "base/utils/base64url.h"

#include <array>
#include <cstdint>

namespace utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> MakeValues() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
  return v;
}
constexpr auto kValues = MakeValues();

}  // namespace

std::string Base64UrlEncode(std::string_view bin) {
  std::string out;
  out.reserve((bin.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(bin.data());
  std::size_t i = 0;
  for (; i + 3 <= bin.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bin.size() - i;
  if (left == 1) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[(p[i] & 3) << 4];
  } else if (left == 2) {
    const std::uint32_t v = (p[i] << 8) | p[i + 1];
    out += kAlphabet[v >> 10];
    out += kAlphabet[(v >> 4) & 63];
    out += kAlphabet[(v & 15) << 2];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const std::uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
                        d = kValues[in[i + 3]];
    if ((a | b | c | d) == kBad) return std::nullopt;  // values are below 64
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // Two or three characters left: one or two bytes, and what the last character carries
  // beyond them must be zero.
  const std::size_t left = text.size() - i;
  if (left == 0) return out;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < left; ++k) {
    const std::uint32_t x = kValues[in[i + k]];
    if (x == kBad) return std::nullopt;
    v = (v << 6) | x;
  }
  if (left == 2) {
    if (v & 0xf) return std::nullopt;
    *o = static_cast<char>(v >> 4);
  } else {
    if (v & 0x3) return std::nullopt;
    *o++ = static_cast<char>(v >> 10);
    *o = static_cast<char>(v >> 2);
  }
  return out;
}

}  // namespace utils
