/*
 * Anchors one-time codes on the published SHA-1 vectors, then lets Code itself make the inputs for
 * Match, so the vector tests carry the rest. Match is driven by a fixed time and a last-used step,
 * and answers with the step it accepted or with nothing. Base32 text and the otpauth URI are
 * compared with literals, new secrets by length and difference.
 */
#include "base/utils/totp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace utils::totp;

const std::string kRfcKey = "12345678901234567890";

TEST(Totp, Rfc6238Sha1Vectors) {
  struct Case {
    std::int64_t time;
    const char* code;
  };
  const Case cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const Case& c : cases) {
    // StepAt counts 30-second periods: second 59 is in step 1, and its code 94287082 ends in
    // 287082, the six-digit value for counter 1 in the next test.
    EXPECT_EQ(Code(kRfcKey, static_cast<std::uint64_t>(StepAt(c.time)), 8), c.code) << c.time;
  }
}

TEST(Totp, Rfc4226SixDigitValues) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(Code(kRfcKey, counter), expected[counter]) << counter;
  }
}

TEST(Totp, MatchAcceptsOneStepEitherSideAndEachStepOnce) {
  const std::int64_t now = 1111111111;  // step 37037037
  const std::int64_t step = StepAt(now);
  struct Case {
    std::int64_t codeStep;
    std::int64_t lastUsed;
    std::optional<std::int64_t> expected;
  };
  // A step is accepted when it is within one of now and later than lastUsed. So after step is
  // used, the code of step - 1 is refused although it is still inside the window.
  const Case cases[] = {
      {step, 0, step},
      {step - 1, 0, step - 1},
      {step + 1, 0, step + 1},
      {step - 2, 0, std::nullopt},  // too old
      {step + 2, 0, std::nullopt},  // too early
      {step, step, std::nullopt},   // already used
      {step - 1, step - 1, std::nullopt},
      {step, step - 1, step},  // the previous code was used, this one was not
      {step - 1, step, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string code = Code(kRfcKey, static_cast<std::uint64_t>(c.codeStep));
    EXPECT_EQ(Match(kRfcKey, code, now, c.lastUsed), c.expected)
        << "code of step " << c.codeStep - step << ", last used " << c.lastUsed - step;
  }
}

TEST(Totp, MatchRefusesMalformedCodes) {
  const std::int64_t now = 1111111111;
  const std::string good = Code(kRfcKey, static_cast<std::uint64_t>(StepAt(now)));
  // The good code is 050471, the tail of 14050471 above. With its first digit made a space, a
  // lenient number parser would still read 50471, so the characters must be checked, not just the
  // value.
  for (const std::string& bad :
       {std::string(), good.substr(0, 5), good + "0", " " + good.substr(1), std::string("12a456"),
        std::string("-12345"), Code(kRfcKey, static_cast<std::uint64_t>(StepAt(now)), 8)}) {
    EXPECT_EQ(Match(kRfcKey, bad, now, 0), std::nullopt) << bad;
  }
  EXPECT_EQ(Match("another key", good, now, 0), std::nullopt);
}

TEST(Totp, Base32Rfc4648Vectors) {
  // No padding is written: "f" has 8 bits and takes two characters, the second filled up with zero
  // bits.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base32Encode(in), out) << in;
}

TEST(Totp, NewSecretsAreRandomAndFullLength) {
  const std::string a = NewSecret(), b = NewSecret();
  EXPECT_EQ(a.size(), kSecretBytes);
  EXPECT_NE(a, b);
}

TEST(Totp, OtpauthUriEncodesLabelAndCarriesTheSecret) {
  EXPECT_EQ(OtpauthUri("devops", "li lei@ops", "foobar"),
            "otpauth://totp/devops:li%20lei%40ops?secret=MZXW6YTBOI&issuer=devops"
            "&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
