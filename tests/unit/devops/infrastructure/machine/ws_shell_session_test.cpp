/*
 * Checks the parts a web shell session is built from, without a socket or a remote shell. Output
 * bytes are cut into frames of whole UTF-8 sequences, with an unfinished tail held back for the
 * next tick. Incoming JSON messages are decoded field by field, so one bad field does not lose the
 * others. The remaining tests cover the quit signal, the output buffer and the texts for closed
 * connections.
 */
#include "devops/infrastructure/machine/ws_shell_session.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <string>
#include <vector>

namespace machine {
namespace {

// U+FFFD as UTF-8.
const std::string R = "\xEF\xBF\xBD";

struct CutCase {
  const char* name;
  std::vector<std::string> ticks;   // bytes arriving before each tick
  std::vector<std::string> frames;  // what each tick sends
};

class Utf8FramesTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(Utf8FramesTest, CutsOnSequenceBoundaries) {
  const CutCase& c = GetParam();
  // One object serves all ticks of a case, because the held tail lives in it from one call to the
  // next.
  Utf8Frames frames;
  // The two lists are paired by index, so a case with unequal lengths must stop here before the
  // loop reads past the shorter one.
  ASSERT_EQ(c.ticks.size(), c.frames.size());
  for (size_t i = 0; i < c.ticks.size(); ++i) {
    EXPECT_EQ(frames.Next(c.ticks[i]), c.frames[i]) << "tick " << i;
  }
}

// The number of U+FFFD follows from how far a sequence was valid. E4 B8 before "a" is a proper
// beginning and gives one; in ED A0 80 the second byte may not follow ED, so the three bytes give
// one each. Some literals are split in two because a hex escape would swallow a following "b" as
// another digit. The text with a NUL is given its length, since it would otherwise end at that
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8FramesTest,
    ::testing::Values(
        CutCase{"ascii", {"ls -l\r\n"}, {"ls -l\r\n"}},
        CutCase{"whole_sequences", {"中文 é 😀"}, {"中文 é 😀"}},
        // "中" is E4 B8 AD: split after one and after two bytes.
        CutCase{"three_bytes_split_after_one",
                {"a\xE4",
                 "\xB8\xAD"
                 "b"},
                {"a", "中b"}},
        CutCase{"three_bytes_split_after_two", {"\xE4\xB8", "\xAD"}, {"", "中"}},
        CutCase{"four_bytes_across_three_ticks", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "😀!"}},
        // A held tail waits through idle ticks, however many, for its last byte.
        CutCase{"held_tail_through_idle_ticks",
                {"x\xE4\xB8", "", "", "", "\xAD"},
                {"x", "", "", "", "中"}},
        CutCase{"lone_lead_through_idle_ticks",
                {"\xF0", "", "\x9F\x98", "", "\x80"},
                {"", "", "", "", "😀"}},
        CutCase{"idle_tick_without_tail", {""}, {""}},
        // The next bytes do not continue the held tail.
        CutCase{"held_tail_broken_by_ascii", {"\xE4\xB8", "zz"}, {"", R + "zz"}},
        CutCase{"held_tail_broken_by_new_lead", {"\xE4", "\xE4\xB8\xAD"}, {"", R + "中"}},
        CutCase{"lone_continuation",
                {"a\x80"
                 "b"},
                {"a" + R + "b"}},
        CutCase{"invalid_leads", {"\xC0\xAF\xF5\xFF"}, {R + R + R + R}},
        // Surrogates (ED A0..BF) and overlongs (E0 80..9F, F0 80..8F) are not UTF-8.
        CutCase{"surrogate", {"\xED\xA0\x80"}, {R + R + R}},
        CutCase{"overlong_three", {"\xE0\x80\xAF"}, {R + R + R}},
        CutCase{"above_max", {"\xF4\x90\x80\x80"}, {R + R + R + R}},
        // A truncated sequence in the middle is one U+FFFD for its maximal part.
        CutCase{"truncated_in_middle",
                {"\xE4\xB8"
                 "a"},
                {R + "a"}},
        CutCase{"nul_and_controls_pass",
                {std::string("a\0\x1b[0m", 7)},
                {std::string("a\0\x1b[0m", 7)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  std::string bytes;  // the last output before the shell ended
  std::string frame;  // what it gives
  std::string atEnd;  // what End gives afterwards
};

// A held tail becomes a single U+FFFD however many bytes it has: F0 9F gives one, just like E4
// alone. Text before the tail has already gone out with Next.
TEST(Utf8FramesTest, EndGivesUpAHeldTail) {
  const EndCase cases[] = {
      {"lone_lead", "\xE4", "", R},
      {"text_then_lead", "ok\xF0\x9F", "ok", R},
      {"whole", "ok中", "ok中", ""},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    Utf8Frames frames;
    EXPECT_EQ(frames.Next(c.bytes), c.frame) << c.name;
    EXPECT_EQ(frames.End(), c.atEnd) << c.name;
    EXPECT_FALSE(frames.Holding()) << c.name;
    EXPECT_EQ(frames.End(), "") << c.name << ": given up once only";
  }
}

TEST(Utf8FramesTest, HoldsOnlyWhileIncomplete) {
  Utf8Frames frames;
  // C3 opens a two-byte sequence, so "ab" goes out at once and C3 waits for A9, which completes
  // "é".
  EXPECT_EQ(frames.Next("ab\xC3"), "ab");
  EXPECT_TRUE(frames.Holding());
  EXPECT_EQ(frames.Next("\xA9"), "é");
  EXPECT_FALSE(frames.Holding());
}

struct DecodeCase {
  const char* name;
  std::string payload;
  // Compared even when the decoding fails, because the fields that could be read must still be
  // filled in.
  WsMsg want;
  bool fails;
};

class DecodeWsMsgTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWsMsgTest, DecodesWhatItCan) {
  const DecodeCase& c = GetParam();
  WsMsg got;
  utils::Err err = DecodeWsMsg(c.payload, got);
  EXPECT_EQ(err.has_value(), c.fails) << (err ? err->Text : "");
  EXPECT_EQ(got.Type, c.want.Type);
  EXPECT_EQ(got.Msg, c.want.Msg);
  EXPECT_EQ(got.Cols, c.want.Cols);
  EXPECT_EQ(got.Rows, c.want.Rows);
}

// The error and the result are independent: a wrong type sets the error and leaves that field at
// zero, while fields before and after it are kept. A null leaves its field at zero without an
// error. Negative sizes pass through, since only the type is checked and not the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeWsMsgTest,
    ::testing::Values(
        DecodeCase{"cmd", R"({"type":"cmd","msg":"ls\r"})", {"cmd", "ls\r", 0, 0}, false},
        DecodeCase{
            "resize", R"({"type":"resize","cols":120,"rows":30})", {"resize", "", 120, 30}, false},
        DecodeCase{"keys_any_case", R"({"TYPE":"cmd","Msg":"x"})", {"cmd", "x", 0, 0}, false},
        DecodeCase{
            "unknown_keys_ignored", R"({"type":"ping","extra":[1,2]})", {"ping", "", 0, 0}, false},
        DecodeCase{"not_json", "hello", {}, true}, DecodeCase{"empty", "", {}, true},
        DecodeCase{"array", "[1,2]", {}, true},
        // A field of the wrong type stays zero, whatever its place among the keys.
        DecodeCase{"wrong_type_first",
                   R"({"cols":"x","type":"cmd","msg":"pwd\r"})",
                   {"cmd", "pwd\r", 0, 0},
                   true},
        DecodeCase{"wrong_type_last",
                   R"({"type":"cmd","msg":"pwd\r","cols":"x"})",
                   {"cmd", "pwd\r", 0, 0},
                   true},
        DecodeCase{"msg_not_text", R"({"type":"cmd","msg":5,"rows":3})", {"cmd", "", 0, 3}, true},
        DecodeCase{"fraction_not_int",
                   R"({"type":"resize","cols":1.5,"rows":30})",
                   {"resize", "", 0, 30},
                   true},
        DecodeCase{"negative_sizes",
                   R"({"type":"resize","cols":-1,"rows":0})",
                   {"resize", "", -1, 0},
                   false},
        DecodeCase{"null_leaves_zero", R"({"type":null,"msg":"a"})", {"", "a", 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The text gives the JSON type found, the key and the type wanted, so the sender can tell which
// field to correct.
TEST(DecodeWsMsgTest, ErrorNamesTheField) {
  WsMsg got;
  utils::Err err = DecodeWsMsg(R"({"type":"cmd","cols":"wide"})", got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "json: cannot unmarshal string into field cols of type int64");
}

// Signals are counted, not merged: three calls of Set allow three successful takes. Neither call
// waits, so TryTake on an empty channel simply returns false.
TEST(QuitChanTest, HoldsThreeSignals) {
  QuitChan q;
  EXPECT_FALSE(q.TryTake());
  q.Set();
  q.Set();
  q.Set();
  q.Set();  // beyond the room: dropped
  EXPECT_TRUE(q.TryTake());
  EXPECT_TRUE(q.TryTake());
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake());
}

TEST(SafeBufferTest, TakeEmptiesInOneStep) {
  safeBuffer b;
  EXPECT_EQ(b.Write("ab"), 2u);
  // Write returns the size of the whole buffer, not of the piece added: 2 after "ab", then 3 after
  // "c".
  EXPECT_EQ(b.Write("c"), 3u);
  EXPECT_EQ(b.Bytes(), "abc");
  // Bytes left the content in place, so Take still returns all of it and only then empties the
  // buffer.
  EXPECT_EQ(b.Take(), "abc");
  EXPECT_EQ(b.Size(), 0u);
  b.Write("x");
  b.Reset();
  EXPECT_EQ(b.Bytes(), "");
}

struct CloseCase {
  int code;
  const char* reason;
  bool quiet;
  const char* text;
};

TEST(WsReadErrorTest, CloseCodes) {
  namespace ws = boost::beast::websocket;
  // A code of 0 stands for a close frame without a code and is reported as 1005. Going away and no
  // status are quiet, but a normal close is not. The reason is appended only when there is one,
  // and a code without a known name is printed bare.
  const CloseCase cases[] = {
      {1001, "", true, "websocket: close 1001 (going away)"},
      {0, "", true, "websocket: close 1005 (no status)"},
      {1000, "", false, "websocket: close 1000 (normal)"},
      {1000, "bye", false, "websocket: close 1000 (normal): bye"},
      {4000, "", false, "websocket: close 4000"},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec = ws::error::closed;
    EXPECT_EQ(IsQuietClose(ec, c.code), c.quiet) << c.code;
    EXPECT_EQ(WsReadErrorText(ec, c.code, c.reason), c.text);
  }
  boost::system::error_code eof = boost::asio::error::eof;
  // The code counts only when the error is a WebSocket close: with an end-of-file error even 1001
  // is not quiet, and the text comes from the error itself.
  EXPECT_FALSE(IsQuietClose(eof, 1001));
  EXPECT_EQ(WsReadErrorText(eof, 0, ""), "websocket: " + eof.message());
}

}  // namespace
}  // namespace machine
