/*
 * Checks the unpadded base64url encoder and its strict decoder, first against fixed pairs, then
 * against libsodium on generated input. The two helpers wrap libsodium so that its answers have
 * the same form as the code under test.
 */
#include "base/utils/base64url.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace utils {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string SodiumEncode(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), kVariant);
  // The length macro counts the closing NUL, which must not stay in the string.
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> SodiumDecode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop at a foreign character and still return 0, so the
  // text is valid only if end reached its last byte.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, kVariant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

TEST(Base64UrlTest, KnownValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& [bin, text] : cases) {
    EXPECT_EQ(Base64UrlEncode(bin), text);
    EXPECT_EQ(Base64UrlDecode(text), bin) << text;
  }
}

TEST(Base64UrlTest, RefusesWhatIsNotStrictBase64Url) {
  // libsodium takes some bytes above 0x7f for letters; no token holds them.
  for (const char* bad :
       {"Zg==", "Z", "Zm9vY", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm9v\n", " Zm9v", "\x80gQ9"}) {
    // "Zh" has the right length but its last four bits, 0001, belong to no byte and must be zero,
    // as in "Zg".
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the text.
  EXPECT_FALSE(Base64UrlDecode(std::string_view("Zm\0v", 4)));
  EXPECT_EQ(Base64UrlDecode("Zm8"), "fo");
}

// Same answers as libsodium on ASCII, which the tokens were checked with before.
TEST(Base64UrlTest, AgreesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed repeats the same inputs on every run.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string bin(n % 70, '\0');
    for (auto& c : bin) c = static_cast<char>(rng());
    ASSERT_EQ(Base64UrlEncode(bin), SodiumEncode(bin));
  }
  // Mixes letters, padding, the standard alphabet's + and /, and foreign characters, so valid and
  // refused texts both occur.
  const std::string chars = "AQgwz09-_=+/.! ";
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 10, '\0');
    for (auto& c : text) c = chars[rng() % chars.size()];
    ASSERT_EQ(Base64UrlDecode(text), SodiumDecode(text)) << text;
  }
}

}  // namespace
}  // namespace utils
