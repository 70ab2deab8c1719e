/*
 * Checks which values count as blank, and the type-erased Any that can be asked the same question.
 * Zero, false, empty texts and containers, and null references are blank; a described struct is
 * blank when all its members are, its base's included.
 */
#include "base/utils/is_blank.h"

#include <gtest/gtest.h>

#include "base/utils/any.h"

namespace {

struct Rec {
  int A = 0;
  std::string B;
  utils::OptDateTime C;
};
// Lists the members by name for Boost.Describe, which lets generic code visit them without knowing
// the type.
BOOST_DESCRIBE_STRUCT(Rec, (), (A, B, C))

struct Derived : Rec {
  bool D = false;
};
BOOST_DESCRIBE_STRUCT(Derived, (Rec), (D))

TEST(IsBlank, ByKind) {
  EXPECT_TRUE(utils::IsBlank(false));
  EXPECT_FALSE(utils::IsBlank(true));
  EXPECT_TRUE(utils::IsBlank(0));
  EXPECT_FALSE(utils::IsBlank(std::uint8_t{1}));
  EXPECT_TRUE(utils::IsBlank(0.0));
  EXPECT_FALSE(utils::IsBlank(-0.5f));
  EXPECT_TRUE(utils::IsBlank(std::string()));
  EXPECT_FALSE(utils::IsBlank(std::string(" ")));
  EXPECT_TRUE(utils::IsBlank(std::shared_ptr<int>()));
  EXPECT_FALSE(utils::IsBlank(std::make_shared<int>(0)));  // a reference is blank when null only
  EXPECT_TRUE(utils::IsBlank(std::optional<int>()));
  EXPECT_TRUE(utils::IsBlank(std::vector<int>()));
  EXPECT_FALSE(utils::IsBlank(std::vector<int>{0}));
  EXPECT_TRUE(utils::IsBlank(Rec{}));
  EXPECT_FALSE(utils::IsBlank(Rec{0, "x", {}}));
  // The time inside is all zero, but the optional holds one, so the record isn't blank.
  EXPECT_FALSE(utils::IsBlank(Rec{0, "", utils::DateTime{}}));
  Derived d;
  EXPECT_TRUE(utils::IsBlank(d));
  // Sets a member of the base, which must be looked at too.
  d.A = 1;
  EXPECT_FALSE(utils::IsBlank(d));
}

TEST(IsBlank, AnyLooksAtWhatItHolds) {
  EXPECT_TRUE(utils::IsBlank(utils::Any()));
  EXPECT_TRUE(utils::IsBlank(utils::Any(std::int64_t{0})));
  EXPECT_TRUE(utils::IsBlank(utils::Any("")));
  EXPECT_FALSE(utils::IsBlank(utils::Any("path: /x")));
  EXPECT_TRUE(utils::IsBlank(utils::Any(Rec{})));
  // Holding an error is enough, even one without text.
  EXPECT_FALSE(utils::IsBlank(utils::Any(utils::Error{""})));
}

TEST(Any, KindsAndTexts) {
  EXPECT_EQ(utils::Any().kind(), utils::Any::Kind::None);
  EXPECT_EQ(utils::Any("t").kind(), utils::Any::Kind::Text);
  EXPECT_EQ(utils::Any(utils::Error{"e"}).kind(), utils::Any::Kind::Error);
  EXPECT_EQ(utils::Any(std::runtime_error("r")).Text(), "r");
  EXPECT_EQ(utils::Any(5).kind(), utils::Any::Kind::Other);
  EXPECT_EQ(utils::Any(5).String(), "5");
  EXPECT_EQ(utils::Any(Rec{1, "b", {}}).String(), R"({"a":1,"b":"b","c":null})");
  ASSERT_NE(utils::Any(Rec{2, "", {}}).Get<Rec>(), nullptr);
  // The pointer leads into the temporary Any, which lives until the end of this statement.
  EXPECT_EQ(utils::Any(Rec{2, "", {}}).Get<Rec>()->A, 2);
  // Get wants the exact type: the 5 is held as int, so asking for long gives null.
  EXPECT_EQ(utils::Any(5).Get<long>(), nullptr);
}

}  // namespace
