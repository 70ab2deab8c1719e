#include "devops/infrastructure/db/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace db {
namespace {

struct Result {
  std::vector<std::string_view> labels;
  std::vector<std::vector<const char*>> rows;  // nullptr is SQL NULL
};

template <class Sink>
void Feed(Sink& sink, const Result& r) {
  sink.Columns(r.labels);
  for (const auto& row : r.rows) {
    std::vector<unsigned long> lengths;
    for (const char* v : row) lengths.push_back(v ? std::string_view(v).size() : 0);
    sink.Add(row.data(), lengths.data());
  }
}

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
  const unsigned long lengths[] = {3};
  sink.Add(values, lengths);
  EXPECT_EQ(sink.Take(), R"([{"v":"a\u0000b"}])");
  EXPECT_EQ(sink.Take(), "[]");
}

TEST(JsonRows, LargeResultsComeInPiecesOfTheSameText) {
  JsonRows whole;
  JsonRows split(64);
  const std::vector<std::string_view> labels = {"id", "note"};
  whole.Columns(labels);
  split.Columns(labels);
  for (int k = 0; k < 50; ++k) {
    const std::string id = std::to_string(k);
    const char* values[] = {id.c_str(), k % 7 == 0 ? nullptr : "some text"};
    const unsigned long lengths[] = {static_cast<unsigned long>(id.size()), 9};
    whole.Add(values, lengths);
    split.Add(values, lengths);
  }
  const std::string text = whole.Take();
  const std::vector<std::string> pieces = split.TakePieces();
  ASSERT_GT(pieces.size(), 10u);
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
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

TEST(MapRows, LaterColumnOfALabelWins) {
  MapRows sink;
  Feed(sink, {{"a", "b", "a"}, {{"1", nullptr, "3"}, {"4", "5", nullptr}}});
  const Rows want = {{{"a", "3"}, {"b", ""}}, {{"a", ""}, {"b", "5"}}};
  EXPECT_EQ(sink.Take(), want);
}

}  // namespace
}  // namespace db
