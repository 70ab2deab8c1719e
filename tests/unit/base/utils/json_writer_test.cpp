/*
 * Compares the JSON text that Marshal, ToJson and Put give for C++ values with literal strings.
 * The records at the top are described with Boost.Describe and cover a base record, a renamed key,
 * kept member names and nesting. Most tests go through J, which marshals one value and hands back
 * its text; the failure tests call the writer directly to look at the error.
 */
#include "base/utils/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/any.h"

namespace {

struct Base {
  std::uint64_t Id = 0;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id, CreateTime))

struct Entity : Base {
  std::string Name;
  std::uint64_t DbId = 0;
  // Overrides the key of one field: DbId is written as db_id, while Name gets the default lowering
  // of its first letter and becomes name.
  static constexpr utils::json::Rename kJsonRenames[] = {{"DbId", "db_id"}};
};
BOOST_DESCRIBE_STRUCT(Entity, (Base), (Name, DbId))

struct Form {
  std::string Sql;
  int Type = 0;
  // Keeps member names as keys, so Sql stays "Sql". The setting belongs to this type alone: Outer,
  // which holds a Form, still writes "inner".
  static constexpr bool kJsonFieldNames = true;
};
BOOST_DESCRIBE_STRUCT(Form, (), (Sql, Type))

struct Outer {
  Form Inner;
  std::vector<int> List;
  std::optional<std::vector<std::string>> Maybe;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Inner, List, Maybe))

template <class T>
std::string J(const T& v) {
  auto r = utils::json::Marshal(v);
  // EXPECT lets the test go on after a failure, so the placeholder below stands in for a value
  // that is not there and the caller's comparison fails too.
  EXPECT_TRUE(r.Ok()) << r.Failure().Text;
  return r.Ok() ? r.Value() : std::string("<failed>");
}

TEST(JsonWriter, Numbers) {
  // No exponent is written: 1e21 comes out as a 1 with 21 zeros. 0.1 + 0.2 keeps its 17 digits,
  // since 0.3 would read back as a different double.
  const struct {
    double in;
    const char* out;
  } doubles[] = {
      {12.5, "12.5"},
      {0.01, "0.01"},
      {100, "100"},
      {-3.25, "-3.25"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : doubles) EXPECT_EQ(J(c.in), c.out) << c.in;

  // Floats need digits for their own precision: 0.1f widened to double first would print as
  // 0.10000000149011612.
  const struct {
    float in;
    const char* out;
  } floats[] = {{0.1f, "0.1"}, {12.5f, "12.5"}, {3.4e10f, "34000000000"}, {1.1f, "1.1"}};
  for (const auto& c : floats) EXPECT_EQ(J(c.in), c.out) << c.in;

  EXPECT_EQ(J(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // This value has no exact double, so integers must not pass through floating point.
  EXPECT_EQ(J(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(J(std::int16_t{-7}), "-7");
  EXPECT_EQ(J(true), "true");
}

TEST(JsonWriter, NonFiniteNumberFails) {
  auto r = utils::json::Marshal(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Failure().Text, "json: unsupported value: NaN");
  // ToJson returns plain text with no room for an error, so a failure shows as an empty string.
  EXPECT_EQ(utils::json::ToJson(std::numeric_limits<double>::infinity()), "");
}

TEST(JsonWriter, WriteKeepsItsFirstFailure) {
  utils::json::Out out;
  utils::json::Put(out,
                   std::vector<double>{1, std::nan(""), -std::numeric_limits<double>::infinity()});
  // NaN comes before the infinity in the list, so the text names NaN: the later failure must not
  // replace it.
  ASSERT_TRUE(out.Failure);
  EXPECT_EQ(out.Failure->Text, "json: unsupported value: NaN");
  utils::json::Out fine;
  utils::json::Put(fine, std::vector<double>{1, 2.5});
  EXPECT_FALSE(fine.Failure);
  EXPECT_EQ(fine.Text, "[1,2.5]");
}

TEST(JsonWriter, Texts) {
  // Each byte that is not valid UTF-8 becomes one U+FFFD (EF BF BD): two for the cut E4 B8, three
  // for ED A0 80. U+2028 is escaped although it is valid.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文", "\"中文\""},
      {"bad\xff!", "\"bad\xEF\xBF\xBD!\""},
      {"\xe4\xb8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"<a&b>", R"("<a&b>")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.in), c.out) << c.in;
}

TEST(JsonWriter, DateTimes) {
  // The pair is microseconds since the epoch and the zone offset in seconds. Trailing zeros of the
  // fraction go: 500000 gives .5 and 120 gives .00012.
  const struct {
    utils::DateTime in;
    const char* out;
  } cases[] = {
      {{0, 0}, R"("1970-01-01T00:00:00Z")"},
      {{1700000000LL * 1000000, 0}, R"("2023-11-14T22:13:20Z")"},
      {{1700000000LL * 1000000 + 500000, 8 * 3600}, R"("2023-11-15T06:13:20.5+08:00")"},
      {{1700000000LL * 1000000 + 120, -(5 * 3600 + 30 * 60)},
       R"("2023-11-14T16:43:20.00012-05:30")"},
      {{-1, 0}, R"("1969-12-31T23:59:59.999999Z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.in), c.out);
  EXPECT_EQ(J(utils::OptDateTime{}), "null");
}

TEST(JsonWriter, Records) {
  Entity e;
  e.Id = 3;
  e.CreateTime = utils::DateTime{0, 0};
  e.Name = "n";
  e.DbId = 9;
  // Fields of the base record come before the record's own.
  EXPECT_EQ(J(e), R"({"id":3,"createTime":"1970-01-01T00:00:00Z","name":"n","db_id":9})");
  EXPECT_EQ(J(Form{"select 1", 2}), R"({"Sql":"select 1","Type":2})");

  Outer o;
  o.List = {1, 2};
  EXPECT_EQ(J(o), R"({"inner":{"Sql":"","Type":0},"list":[1,2],"maybe":null})");
  // A set but empty list is written as [], unlike the unset optional above, which is null.
  o.Maybe = std::vector<std::string>{};
  o.List.clear();
  EXPECT_EQ(J(o), R"({"inner":{"Sql":"","Type":0},"list":[],"maybe":[]})");
}

TEST(JsonWriter, ContainersAndHolders) {
  EXPECT_EQ(J(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  // JSON keys are strings, so integer keys are quoted.
  EXPECT_EQ(J(std::map<int, std::string>{{3, "x"}}), R"({"3":"x"})");
  EXPECT_EQ(J(std::shared_ptr<int>()), "null");
  EXPECT_EQ(J(std::make_shared<int>(4)), "4");
  EXPECT_EQ(J(utils::json::RawJson{R"({"k":[1]})"}), R"({"k":[1]})");
  boost::json::value bv = {{"x", 1.5}, {"y", {1, "s", nullptr}}};
  EXPECT_EQ(J(bv), R"({"x":1.5,"y":[1,"s",null]})");
  EXPECT_EQ(J(utils::Any()), "null");
  EXPECT_EQ(J(utils::Any("text")), R"("text")");
  EXPECT_EQ(J(utils::Any(Form{"s", 1})), R"({"Sql":"s","Type":1})");
  EXPECT_EQ(J(utils::Any(std::vector<int>{1})), "[1]");
}

}  // namespace
