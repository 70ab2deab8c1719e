/*
 * Checks the steps that turn a query's result into text: deciding whether a statement reads,
 * typing columns and values, and collecting rows as a JSON grid or as CSV. No server is involved.
 * Field builds column descriptions by hand, and Feed plays the server's part by handing a RowSink
 * its labels, then its fields, then rows until one is refused. The sink tests then compare the
 * joined pieces, because where the text is split is not part of the result.
 */
#include "devops/infrastructure/db/query_grid.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <vector>

#include "devops/infrastructure/db/csv_export.h"

namespace db {
namespace {

// Leading whitespace and an opening bracket are skipped, then the first word is compared without
// regard to case. The word ends at a character that cannot belong to a name: "select*from t"
// counts as SELECT, while _ and $ continue the word, so "SELECT_1" and "SHOW$ x" do not match. A
// leading comment is not skipped, so such a statement does not count as a read.
TEST(IsReadStatement, FirstWordDecides) {
  const struct {
    const char* sql;
    bool reads;
  } cases[] = {
      {"SELECT 1", true},
      {"select 1", true},
      {"SeLeCt 1", true},
      {"WITH t AS (SELECT 1) SELECT * FROM t", true},
      {"show tables", true},
      {"EXPLAIN SELECT 1", true},
      {"DESC t", true},
      {"describe t", true},
      {" \t\r\n(SELECT 1)", true},
      {"SELECT", true},
      {"select*from t", true},
      {"SELECTX 1", false},
      {"DESCX t", false},
      {"UPDATE t SET a = 1", false},
      {"", false},
      {"   ", false},
      {"-- x\nSELECT 1", false},
      {"/* x */ SELECT 1", false},
      {"SELECT_1", false},
      {"SHOW$ x", false},
      {"\xc3\xa9SELECT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadStatement(c.sql), c.reads) << c.sql;
}

// Integers are bare up to 9007199254740991 (2^53 - 1) in either direction and quoted beyond it,
// since a reader using doubles would round them. Floats are bare only when they form a valid JSON
// number, so inf, 01 and "1." are quoted. Text keeps its digits, as in "12.50", and an invalid
// byte becomes the replacement character. Binary is base64: the bytes ff 00 give /wA=.
TEST(AppendGridValue, TypedByColumn) {
  const struct {
    GridValue how;
    std::string value;
    std::string want;
  } cases[] = {
      {GridValue::Integer, "42", "42"},
      {GridValue::Integer, "-7", "-7"},
      {GridValue::Integer, "9007199254740991", "9007199254740991"},
      {GridValue::Integer, "9007199254740992", "\"9007199254740992\""},
      {GridValue::Integer, "-9007199254740991", "-9007199254740991"},
      {GridValue::Integer, "-9007199254740992", "\"-9007199254740992\""},
      {GridValue::Integer, "18446744073709551615", "\"18446744073709551615\""},
      {GridValue::Float, "2.5", "2.5"},
      {GridValue::Float, "-1.5e-7", "-1.5e-7"},
      {GridValue::Float, "1e300", "1e300"},
      {GridValue::Float, "inf", "\"inf\""},
      {GridValue::Float, "01", "\"01\""},
      {GridValue::Float, "1.", "\"1.\""},
      {GridValue::Text, "12.50", "\"12.50\""},
      {GridValue::Text, "a\"b\n", "\"a\\\"b\\n\""},
      {GridValue::Text, "\xff", "\"\xEF\xBF\xBD\""},
      {GridValue::Binary, std::string("\xff\x00", 2), "\"/wA=\""},
      {GridValue::Binary, "", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendGridValue(out, c.how, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

// Charset 63 is MySQL's binary character set; the default of 45 stands for a text column in these
// tests.
MYSQL_FIELD Field(const char* name, enum_field_types type, unsigned charset = 45,
                  unsigned flags = 0) {
  MYSQL_FIELD f{};
  // The client's struct wants a non-const pointer. Only the pointer is stored, so the name must
  // outlive the field; the string literals passed here do.
  f.name = const_cast<char*>(name);
  f.name_length = static_cast<unsigned>(std::string_view(name).size());
  f.type = type;
  f.charsetnr = charset;
  f.flags = flags;
  return f;
}

// The charset decides between text and binary for string and blob columns: VAR_STRING is VARCHAR
// with 45 and VARBINARY with 63. Numbers and dates carry 63 as well and are not treated as binary
// for it. An ENUM arrives as a plain string type and is told apart by its flag.
TEST(DescribeColumn, ServerTypeNames) {
  const struct {
    MYSQL_FIELD field;
    const char* type;
    GridValue value;
  } cases[] = {
      {Field("a", MYSQL_TYPE_LONGLONG, 63), "BIGINT", GridValue::Integer},
      {Field("a", MYSQL_TYPE_NEWDECIMAL, 63), "DECIMAL", GridValue::Text},
      {Field("a", MYSQL_TYPE_VAR_STRING), "VARCHAR", GridValue::Text},
      {Field("a", MYSQL_TYPE_VAR_STRING, 63), "VARBINARY", GridValue::Binary},
      {Field("a", MYSQL_TYPE_STRING, 45, ENUM_FLAG), "ENUM", GridValue::Text},
      {Field("a", MYSQL_TYPE_BLOB), "TEXT", GridValue::Text},
      {Field("a", MYSQL_TYPE_BLOB, 63), "BLOB", GridValue::Binary},
      {Field("a", MYSQL_TYPE_DATETIME, 63), "DATETIME", GridValue::Text},
      {Field("a", MYSQL_TYPE_NULL, 63), "NULL", GridValue::Null},
      {Field("a", MYSQL_TYPE_BIT, 63), "BIT", GridValue::Binary},
  };
  for (const auto& c : cases) {
    const GridColumn col = DescribeColumn(c.field);
    EXPECT_EQ(col.Type, c.type);
    EXPECT_EQ(col.Value, c.value) << c.type;
  }
}

// Stores in taken, if given, how many rows the sink accepted. Lengths are measured up to the zero
// byte, so values with a zero byte inside cannot be fed this way.
void Feed(RowSink& sink, const std::vector<MYSQL_FIELD>& fields,
          const std::vector<std::vector<const char*>>& rows, std::size_t* taken = nullptr) {
  std::vector<std::string_view> labels;
  for (const auto& f : fields) labels.emplace_back(f.name, f.name_length);
  sink.Columns(labels);
  sink.Fields(fields.data(), static_cast<unsigned>(fields.size()));
  std::size_t n = 0;
  for (const auto& row : rows) {
    std::vector<unsigned long> lengths;
    // A null pointer is SQL NULL and gets length 0. An empty string has length 0 too, so a sink
    // has to look at the pointer to tell them apart.
    for (const char* v : row) lengths.push_back(v ? std::string_view(v).size() : 0);
    // A refusal ends the feed, and the refused row is not counted.
    if (!sink.Add(row.data(), lengths.data())) break;
    ++n;
  }
  if (taken) *taken = n;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// Two columns named id must both survive, which is why rows are arrays and not objects. With a
// maximum of 3, three rows fit and nothing is truncated; with 2, the offer of the third row is
// what sets Truncated. A maximum of 0 still yields the column header.
TEST(GridRows, KeepsOrderAndDuplicatesAndStopsAfterMaxRows) {
  const std::vector<MYSQL_FIELD> fields = {Field("id", MYSQL_TYPE_LONG, 63),
                                           Field("id", MYSQL_TYPE_VAR_STRING),
                                           Field("b", MYSQL_TYPE_BLOB, 63)};
  const std::vector<std::vector<const char*>> rows = {
      {"1", "a", "x"}, {"2", nullptr, nullptr}, {"3", "c", ""}};
  const struct {
    std::size_t maxRows;
    std::size_t taken;
    bool truncated;
    std::string rows;
  } cases[] = {
      {3, 3, false, R"([1,"a","eA=="],[2,null,null],[3,"c",""])"},
      {10, 3, false, R"([1,"a","eA=="],[2,null,null],[3,"c",""])"},
      {2, 2, true, R"([1,"a","eA=="],[2,null,null])"},
      {0, 0, true, ""},
  };
  for (const auto& c : cases) {
    // The largest size_t takes the byte bound out of play, so only the row bound can stop the
    // feed.
    GridRows grid(c.maxRows, static_cast<std::size_t>(-1));
    std::size_t taken = 0;
    Feed(grid, fields, rows, &taken);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(grid.Truncated(), c.truncated);
    EXPECT_FALSE(grid.Full());
    // The text ends after the rows array with the outer object still open, so whoever sends it has
    // to add the closing brace.
    EXPECT_EQ(Join(grid.TakePieces()),
              R"({"columns":[{"name":"id","type":"INT"},{"name":"id","type":"VARCHAR"},)"
              R"({"name":"b","type":"BLOB","binary":true}],"rows":[)" +
                  c.rows + "]");
  }
}

TEST(GridRows, RefusesTheRowPastTheByteBound) {
  // The bound applies to the row text: the column header alone is longer than 21 bytes, and yet
  // two rows are taken.
  GridRows grid(100, 21);
  std::size_t taken = 0;
  Feed(grid, {Field("s", MYSQL_TYPE_VAR_STRING)}, {{"12345"}, {"12345"}, {"12345"}}, &taken);
  EXPECT_EQ(taken, 2u);  // ["12345"],["12345"] is 19 bytes, 21 with room to close
  EXPECT_TRUE(grid.Full());
  // Full reports the byte bound and Truncated the row bound; hitting one must not set the other.
  EXPECT_FALSE(grid.Truncated());
}

// A comma, a quote, \n or \r brings quotes, and a quote inside is doubled. A leading space or
// non-ASCII text does not, and an invalid byte is replaced.
TEST(AppendCsvField, QuotesOnlyWhenNeeded) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},   {"", ""},
      {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
      {"汉字", "汉字"},     {"bad\xff", "bad\xEF\xBF\xBD"},
      {" lead", " lead"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvField(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(CsvRows, HeaderRowsNullsAndFlushes) {
  std::vector<std::string> written;
  int starts = 0;
  // The first function is called to start the output, the second gets each piece, and 16 is the
  // size at which a piece is handed on. Both return true to carry on.
  CsvRows csv([&] { return ++starts, true; },
              [&](std::string_view s) { return written.emplace_back(s), true; }, 16);
  Feed(csv,
       {Field("id", MYSQL_TYPE_LONG, 63), Field("s,x", MYSQL_TYPE_VAR_STRING),
        Field("b", MYSQL_TYPE_VAR_STRING, 63)},
       {{"1", "a", "\xff"}, {"2", nullptr, nullptr}, {"3", "q\"", ""}});
  EXPECT_TRUE(csv.Finish());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(csv.RowCount(), 3);
  EXPECT_GT(written.size(), 1u);  // pieces of about 16 bytes, not one at the end
  // NULL and the empty string both become an empty field, so row 2 is "2,,". The binary column is
  // base64, which turns ff into /w==, and lines end in \r\n.
  EXPECT_EQ(Join(written), "id,\"s,x\",b\r\n1,a,/w==\r\n2,,\r\n3,\"q\"\"\",\r\n");
}

TEST(CsvRows, StopsWhenTheWriterIsGone) {
  // When the start is refused no row is taken, yet Started is true: it tells that the start was
  // tried, not that it worked.
  CsvRows refusedStart([] { return false; }, [](std::string_view) { return true; }, 1);
  // Starts at a value that no outcome here gives, so the 0 below must come from Feed.
  std::size_t taken = 9;
  Feed(refusedStart, {Field("a", MYSQL_TYPE_LONG, 63)}, {{"1"}}, &taken);
  EXPECT_EQ(taken, 0u);
  EXPECT_TRUE(refusedStart.Started());
  EXPECT_FALSE(refusedStart.Finish());

  // A piece size of 1 makes the text go out at once, so the failed write is noticed on the first
  // row and the second is not offered.
  CsvRows gone([] { return true; }, [](std::string_view) { return false; }, 1);
  Feed(gone, {Field("a", MYSQL_TYPE_LONG, 63)}, {{"1"}, {"2"}}, &taken);
  EXPECT_EQ(taken, 0u);
  EXPECT_FALSE(gone.Finish());
}

}  // namespace
}  // namespace db
