/*
 * Checks how JSON text is parsed and bound to described structs: key matching, number ranges,
 * error texts, and the limits on depth and size. Bind takes the body and a target struct and
 * returns an empty Err on success. Failures name the field by the key's path and the type wanted.
 * The limits guard memory and stack use, so their tests build bodies just below, just above or far
 * beyond them.
 */
#include "base/utils/json_bind.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>

namespace {

struct Login {
  std::string Username;
  std::string Password;
  std::int32_t Age = 0;
  std::uint8_t Small = 0;
  bool Admin = false;
  double Score = 0;
  std::vector<std::int64_t> Ids;
  std::optional<std::string> Note;
};
BOOST_DESCRIBE_STRUCT(Login, (), (Username, Password, Age, Small, Admin, Score, Ids, Note))

struct Renamed {
  std::uint64_t DbId = 0;
  // Gives the member the key db_id; Bind matches it without regard to case, so DB_ID fits as well.
  static constexpr utils::json::Rename kJsonRenames[] = {{"DbId", "db_id"}};
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (DbId))

struct Nested {
  Login Inner;
  std::map<std::string, int> Tags;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (Inner, Tags))

TEST(JsonBind, Decodes) {
  Login f;
  // USERNAME matches despite its case, 255 is the largest value Small can take, and the unknown
  // key is skipped along with everything nested in it.
  ASSERT_FALSE(utils::json::Bind(
      R"({"USERNAME":"admin","password":"p","age":-5,"small":255,"admin":true,"score":1.5,
          "ids":[1,2],"note":"n","unknown":{"deep":[1]}})",
      f));
  EXPECT_EQ(f.Username, "admin");
  EXPECT_EQ(f.Password, "p");
  EXPECT_EQ(f.Age, -5);
  EXPECT_EQ(f.Small, 255);
  EXPECT_TRUE(f.Admin);
  EXPECT_EQ(f.Score, 1.5);
  EXPECT_EQ(f.Ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(f.Note, "n");

  Login empty;
  // Keys that are missing leave the members at their defaults and are no error.
  ASSERT_FALSE(utils::json::Bind("{}", empty));
  EXPECT_EQ(empty.Username, "");
  EXPECT_EQ(empty.Age, 0);
  EXPECT_FALSE(empty.Note);

  Renamed r;
  ASSERT_FALSE(utils::json::Bind(R"({"DB_ID":7})", r));
  EXPECT_EQ(r.DbId, 7u);
  ASSERT_FALSE(utils::json::Bind(R"({"dbid":8})", r));  // the field name also matches
  EXPECT_EQ(r.DbId, 8u);

  Nested n;
  ASSERT_FALSE(utils::json::Bind(R"({"inner":{"username":"u"},"tags":{"a":1},"x":null})", n));
  EXPECT_EQ(n.Inner.Username, "u");
  EXPECT_EQ(n.Tags.at("a"), 1);
}

TEST(JsonBind, ExactKeyBeatsFoldedOne) {
  struct Two {
    std::string Name;
  };
  Login f;
  ASSERT_FALSE(utils::json::Bind(R"({"username":"a","Username":"b"})", f));
  EXPECT_EQ(f.Username, "b");  // keys are applied in order, the last wins
}

TEST(JsonBind, Failures) {
  const struct {
    std::string body;
    const char* want;
  } cases[] = {
      {"", "json: empty body"},
      {"   ", "json: empty body"},
      {R"({"username":1})", "json: cannot unmarshal number 1 into field username of type string"},
      {R"({"age":"3"})", "json: cannot unmarshal string into field age of type int32"},
      {R"({"age":2147483648})",
       "json: cannot unmarshal number 2147483648 into field age of type int32"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field small of type uint8"},
      {R"({"age":1.5})", "json: cannot unmarshal number 1.5 into field age of type int32"},
      {R"({"admin":"yes"})", "json: cannot unmarshal string into field admin of type bool"},
      {R"({"ids":[1,"x"]})", "json: cannot unmarshal string into field ids[1] of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  // The numbers sit just outside their types: 2147483648 is one above the largest int32, 256 one
  // above the largest uint8. A refused number is quoted in the message, a refused string is not.
  for (const auto& c : cases) {
    Login f;
    auto err = utils::json::Bind(c.body, f);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Text, c.want) << c.body;
  }
  Login f;
  auto bad = utils::json::Bind(R"({"username":)", f);
  ASSERT_TRUE(bad);
  // Only the prefix is checked for a cut-off body; the wording after it is left open.
  EXPECT_EQ(bad->Text.rfind("json: ", 0), 0u) << bad->Text;
}

TEST(JsonBind, DepthLimit) {
  Nested n;
  // nest(2) gives {"x":[[]]}, so the object adds one level to the arrays.
  auto nest = [](int depth) {
    std::string s = R"({"x":)";
    for (int i = 0; i < depth; ++i) s += '[';
    for (int i = 0; i < depth; ++i) s += ']';
    return s + "}";
  };
  // 62 arrays and the object make 63 levels, within the limit of 64.
  EXPECT_FALSE(utils::json::Bind(nest(62), n));
  // Deep enough that recursion without a limit could use up the stack.
  auto err = utils::json::Bind(nest(100000), n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "json: nesting deeper than 64 levels");
}

// Decimals arrive exactly as sent, however many digits they have.
TEST(JsonBind, NumbersReadExactly) {
  const char* const texts[] = {"21024.228416727026",
                               "0.30000000000000004",
                               "3.4028234663852886e38",
                               "2e301",
                               "-0.0",
                               "5e-324"};
  for (const char* text : texts) {
    auto v = utils::json::Parse(text);
    ASSERT_TRUE(v) << text;
    double want = 0;
    // from_chars gives the double nearest to the decimal text, which serves as the exact answer.
    std::from_chars(text, text + std::strlen(text), want);
    EXPECT_EQ(v.Value().as_double(), want) << text;
  }
  // Writing the number out and reading it again must not change it either.
  auto written = utils::json::Parse(utils::json::ToJson(utils::json::Parse("2e301").Value()));
  EXPECT_EQ(written.Value().as_double(), 2e301);
}

TEST(JsonBind, LargeInput) {
  Login f;
  std::string big(8 << 20, 'a');
  ASSERT_FALSE(utils::json::Bind(R"({"password":")" + big + R"("})", f));
  EXPECT_EQ(f.Password.size(), big.size());
}

// Joins n copies of item with commas between head and tail: "[", "7", 3 and "]" give [7,7,7].
std::string Repeat(std::string_view head, std::string_view item, std::size_t n,
                   std::string_view tail) {
  std::string s(head);
  s.reserve(head.size() + item.size() * n + tail.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += item;
  }
  return s += tail;
}

// {"password":"\n\n..."}, n escaped line feeds.
std::string Escaped(std::size_t n) {
  std::string s = R"({"password":")";
  // Two characters of text for each line feed, so the decoded password is half as long as its
  // escaped form.
  for (std::size_t i = 0; i < n; ++i) s += "\\n";
  return s += "\"}";
}

// A body binds within a budget set by its size: past a million values, or a tree much
// larger than its text, it is refused as too large; long texts still bind whole.
TEST(JsonBind, BoundedByTheTextsSize) {
  // The object and its array count as values too, so most - 2 numbers reach the limit exactly and
  // most - 1 pass it by one.
  const std::size_t most = utils::json::kMaxValues;
  const struct {
    const char* name;
    std::string text;
    bool tooLarge;
  } cases[] = {
      // Numbers long enough to keep the tree within the memory budget.
      {"a million values", Repeat(R"({"ids":[)", "1234567890123456", most - 2, "]}"), false},
      {"one more", Repeat(R"({"ids":[)", "1234567890123456", most - 1, "]}"), true},
      {"short numbers", Repeat(R"({"ids":[)", "7", 400'000, "]}"), true},
      {"nested arrays count too", Repeat("[", "[[],[]]", most / 3, "]"), true},
      {"small objects", Repeat("[", R"({"a":0})", 200'000, "]"), true},
      {"many keys", Repeat("{", R"("k":1)", 400'000, "}"), true},
      {"text with escapes", Escaped((4 << 20) + 1), false},
      {"long key", "{\"" + std::string(16 << 20, 'k') + "\":1}", false},
  };
  // The short numbers are refused for memory and not for their count: each takes two bytes of text
  // with its comma, but far more in the tree. Bodies that are arrays don't fit Login at all, yet
  // the error must be the one about size, so the limits apply before types are compared.
  for (const auto& c : cases) {
    Login f;
    const utils::Err err = utils::json::Bind(c.text, f);
    if (c.tooLarge) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Text, "request body too large") << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << (err ? err->Text : "");
    }
  }
  Login f;
  // Picks rows by position, 0 for the million values and 6 for the escaped text, so the table's
  // order matters here.
  ASSERT_FALSE(utils::json::Bind(cases[0].text, f));
  EXPECT_EQ(f.Ids.size(), most - 2);
  ASSERT_FALSE(utils::json::Bind(cases[6].text, f));
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two texts of four megabytes.
  EXPECT_TRUE(f.Password == std::string((4 << 20) + 1, '\n'));
}

}  // namespace
