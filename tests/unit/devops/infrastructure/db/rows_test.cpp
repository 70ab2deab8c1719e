/*
 * Tests two sinks for query rows: JsonRows, which writes an array of objects as text, and MapRows,
 * which collects maps. Both take the labels first, then rows as value pointers with lengths, and
 * give up their result on a take. In both, the later of two columns with the same label wins and
 * NULL becomes an empty string. JsonRows can also split its text into pieces and refuse rows past
 * a byte bound, and the remaining tests cover those limits.
 */
#include "devops/infrastructure/db/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace db {
namespace {

// The views point at string literals in the test tables, so they stay valid for the whole run.
struct Result {
  std::vector<std::string_view> labels;
  std::vector<std::vector<const char*>> rows;  // nullptr is SQL NULL
};

// Works for a sink with Columns and Add. What Add returns is ignored, so all rows are offered even
// if one is refused.
template <class Sink>
void Feed(Sink& sink, const Result& r) {
  sink.Columns(r.labels);
  for (const auto& row : r.rows) {
    std::vector<unsigned long> lengths;
    for (const char* v : row) lengths.push_back(v ? std::string_view(v).size() : 0);
    sink.Add(row.data(), lengths.data());
  }
}

// Keys are sorted by their bytes: "B" comes before "a", and é, which starts with C3, comes after
// "z". With two columns named a, the row {"x", NULL} gives "", because the later column counts
// even when it is NULL. No rows give [], and a row without columns gives {}.
TEST(JsonRows, WritesSortedKeysLaterDuplicatesAndNulls) {
  const struct {
    Result in;
    std::string want;
  } cases[] = {
      {{{"a"}, {}}, "[]"},
      {{{}, {{}}}, "[{}]"},
      {{{"b", "a", "B"}, {{"1", "2", "3"}}}, R"([{"B":"3","a":"2","b":"1"}])"},
      {{{"a", "a"}, {{"first", "second"}, {"x", nullptr}}}, R"([{"a":"second"},{"a":""}])"},
      {{{"n", "s"}, {{nullptr, "q\"\\\n"}}}, R"([{"n":"","s":"q\"\\\n"}])"},
      {{{"é", "z"}, {{"1", "2"}}}, R"([{"z":"2","é":"1"}])"},
      {{{"bad\xff"},
        {{"\xff"
          "A"}}},
       "[{\"bad\xef\xbf\xbd\":\"\xef\xbf\xbd"
       "A\"}]"},
  };
  for (const auto& c : cases) {
    JsonRows sink;
    Feed(sink, c.in);
    EXPECT_EQ(sink.Take(), c.want);
  }
}

TEST(JsonRows, KeepsBytesAfterAZeroByteAndStartsOverAfterTake) {
  JsonRows sink;
  sink.Columns(std::vector<std::string_view>{"v"});
  const char bytes[] = {'a', '\0', 'b'};
  const char* values[] = {bytes};
  // The length covers the zero byte and the b after it; measuring the text up to its zero byte
  // would give 1.
  const unsigned long lengths[] = {3};
  sink.Add(values, lengths);
  EXPECT_EQ(sink.Take(), R"([{"v":"a\u0000b"}])");
  EXPECT_EQ(sink.Take(), "[]");
}

TEST(JsonRows, LargeResultsComeInPiecesOfTheSameText) {
  JsonRows whole;
  // The argument is the size a piece must reach before it is closed; the sink above uses the
  // default.
  JsonRows split(64);
  const std::vector<std::string_view> labels = {"id", "note"};
  whole.Columns(labels);
  split.Columns(labels);
  for (int k = 0; k < 50; ++k) {
    const std::string id = std::to_string(k);
    const char* values[] = {id.c_str(), k % 7 == 0 ? nullptr : "some text"};
    // The note's length stays 9 even in the rows where its pointer is null, so Add has to test the
    // pointer before it uses the length.
    const unsigned long lengths[] = {static_cast<unsigned long>(id.size()), 9};
    whole.Add(values, lengths);
    split.Add(values, lengths);
  }
  const std::string text = whole.Take();
  const std::vector<std::string> pieces = split.TakePieces();
  // The fifty rows make roughly 1,400 to 1,500 bytes of text, enough for well over ten pieces if
  // they are closed soon after 64 bytes.
  ASSERT_GT(pieces.size(), 10u);
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // The last piece holds the remainder and may be shorter.
    if (k + 1 < pieces.size()) {
      EXPECT_GE(pieces[k].size(), 64u) << k;
    }
    joined += pieces[k];
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(text.substr(0, 30), R"([{"id":"0","note":""},{"id":"1)");
  // The sink starts over after a take.
  EXPECT_EQ(split.TakePieces(), std::vector<std::string>{"[]"});
}

TEST(JsonRows, RefusesTheRowThatMakesTheTextTooLong) {
  // Each row {"v":"xxxxxxxx"} is 16 bytes; the text also holds its brackets and the
  // commas between rows: 18 bytes for one row, 35 for two, 52, 69.
  const std::string row = R"({"v":"xxxxxxxx"})";
  // Each limit is tried with the exact size and one byte less: 35 admits the second row and 34
  // does not. A bound of 2 leaves room for the brackets alone.
  const struct {
    std::size_t maxBytes;
    int taken;  // of four rows offered
  } cases[] = {
      {2, 0},  {17, 0}, {18, 1},
      {34, 1}, {35, 2}, {52, 3},
      {68, 3}, {69, 4}, {JsonRows::kNoBound, 4},
  };
  for (const auto& c : cases) {
    // A piece size of 8 is smaller than one row, so the text is split while it grows and the bound
    // must count the closed pieces too.
    JsonRows sink(8, c.maxBytes);
    const std::vector<std::string_view> labels = {"v"};
    sink.Columns(labels);
    const char* values[] = {"xxxxxxxx"};
    const unsigned long lengths[] = {8};
    int taken = 0;
    for (int k = 0; k < 4; ++k) taken += sink.Add(values, lengths) ? 1 : 0;
    EXPECT_EQ(taken, c.taken) << c.maxBytes;
    // Full is set by a refusal and not by reaching the bound: at 69 bytes the four rows fit
    // exactly and it stays false.
    EXPECT_EQ(sink.Full(), c.taken < 4) << c.maxBytes;
    std::string want = "[";
    for (int k = 0; k < c.taken; ++k) want += (k ? "," : "") + row;
    want += "]";
    const std::string text = sink.Take();
    EXPECT_EQ(text, want) << c.maxBytes;
    // An empty result still takes the two bytes of its brackets, hence the floor of 2.
    EXPECT_LE(text.size(), std::max<std::size_t>(c.maxBytes, 2));
    EXPECT_FALSE(sink.Full()) << "a take starts over";
  }
}

TEST(JsonRows, StopsALongRowAtTheBound) {
  // A value far past the bound is refused without its whole text being written.
  JsonRows sink(JsonRows::kPieceBytes, 100);
  const std::vector<std::string_view> labels = {"a", "b"};
  sink.Columns(labels);
  const std::string big(1000, 'x');
  const char* values[] = {"1", big.c_str()};
  const unsigned long lengths[] = {1, 1000};
  EXPECT_FALSE(sink.Add(values, lengths));
  EXPECT_TRUE(sink.Full());
  // The first column fits and only the second runs past the bound. Nothing of the row may remain,
  // or the array would hold half an object.
  EXPECT_EQ(sink.Take(), "[]");
}

// In the second row the first a is "4" and the later one NULL, so the map holds "" for a. The
// earlier value does not come back.
TEST(MapRows, LaterColumnOfALabelWins) {
  MapRows sink;
  Feed(sink, {{"a", "b", "a"}, {{"1", nullptr, "3"}, {"4", "5", nullptr}}});
  const Rows want = {{{"a", "3"}, {"b", ""}}, {{"a", ""}, {"b", "5"}}};
  EXPECT_EQ(sink.Take(), want);
}

}  // namespace
}  // namespace db
