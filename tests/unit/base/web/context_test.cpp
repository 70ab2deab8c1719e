/*
 * Exercises a request context without a server: a test builds it from a method and a target, then
 * looks at what was parsed and what would be answered. With a null connection the answer is held
 * in the context, where status, headers and body can be read back. RecordingConnection takes the
 * place of a real connection to show what is streamed. Headers and body are set before Form is
 * called, since the form is parsed from them.
 */
#include "base/web/context.h"

#include <gtest/gtest.h>

#include "base/web/connection.h"

namespace web {
namespace {

TEST(Context, SplitsTargetIntoDecodedPathAndQuery) {
  struct Case {
    std::string target, path, rawQuery;
  };
  // The path is percent-decoded but the raw query is not: "/a%20b/c%2Fd?q=%41" gives "/a b/c/d"
  // and "q=%41". A plus is plain text in a path, an escape without hex digits stays as it is, and
  // a fragment is dropped.
  const Case cases[] = {
      {"/x?a=1", "/x", "a=1"},
      {"/x", "/x", ""},
      {"/a%20b/c%2Fd?q=%41", "/a b/c/d", "q=%41"},
      {"/plus+stays", "/plus+stays", ""},
      {"/bad%zzescape?", "/bad%zzescape", ""},
      {"/?x=1#frag", "/", "x=1"},
  };
  for (const auto& tc : cases) {
    Context c(nullptr, "GET", tc.target);
    EXPECT_EQ(c.Path(), tc.path) << tc.target;
    EXPECT_EQ(c.RawQuery(), tc.rawQuery) << tc.target;
    EXPECT_EQ(c.Target(), tc.target);
  }
}

TEST(Context, ParsesQueryAsFormEncodingInOrder) {
  Context c(nullptr, "GET", "/x?b=2&a=1+2&params%5Bdir%5D=%2Ftmp&a=3&flag&=v&&e=");
  // In a query, unlike in a path, a plus is a space, so "1+2" becomes "1 2". The empty piece
  // between two & gives no pair, but "flag" and "=v" do.
  std::vector<std::pair<std::string, std::string>> want = {
      {"b", "2"}, {"a", "1 2"}, {"params[dir]", "/tmp"}, {"a", "3"}, {"flag", ""},
      {"", "v"},  {"e", ""}};
  EXPECT_EQ(c.QueryAll(), want);
  // The first of several equal names wins. A name without a value gives empty text, which differs
  // from the nullopt of a missing name.
  EXPECT_EQ(c.Query("a"), "1 2");
  EXPECT_EQ(c.Query("params[dir]"), "/tmp");
  EXPECT_EQ(c.Query("flag"), "");
  EXPECT_EQ(c.Query("missing"), std::nullopt);
}

TEST(Context, HeadersAndParams) {
  Context c(nullptr, "GET", "/");
  c.SetHeaders({{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}});
  EXPECT_EQ(c.Header("content-type"), "application/json");
  // Names compare without regard to case, so "X-A" and "x-a" are one header sent twice, and the
  // first value is taken.
  EXPECT_EQ(c.Header("X-A"), "1");
  EXPECT_EQ(c.Header("Authorization"), std::nullopt);
  c.SetParams({{"id", "7"}, {"filepath", "/a/b"}});
  EXPECT_EQ(c.Param("id"), "7");
  EXPECT_EQ(c.Param("filepath"), "/a/b");
  // A missing parameter is an empty string, where a missing header or query name is nullopt.
  EXPECT_EQ(c.Param("none"), "");
}

TEST(Context, ResponseHeadersReplaceByNameAndWriteBuffers) {
  Context c(nullptr, "GET", "/");
  c.SetHeader("X-One", "a");
  c.SetHeader("x-one", "b");
  c.AddHeader("Set-Cookie", "a=1");
  c.AddHeader("Set-Cookie", "b=2");
  c.Write(201, "application/json", "{}");
  // Setting "x-one" replaced the value but kept the place and spelling of "X-One". Added headers
  // are not merged, so both cookies survive as separate entries.
  std::vector<std::pair<std::string, std::string>> want = {{"X-One", "b"},
                                                           {"Set-Cookie", "a=1"},
                                                           {"Set-Cookie", "b=2"},
                                                           {"Content-Type", "application/json"}};
  EXPECT_EQ(c.ResponseHeaders(), want);
  EXPECT_EQ(c.StatusCode(), 201);
  EXPECT_EQ(c.ResponseBody(), "{}");
  EXPECT_TRUE(c.Written());
  EXPECT_FALSE(c.Streamed());
}

TEST(Context, StreamingWithoutConnectionFails) {
  Context c(nullptr, "GET", "/");
  EXPECT_FALSE(c.StartStream(200, 3));
  EXPECT_FALSE(c.StreamWrite("abc"));
  // A refused start must not count as an answer.
  EXPECT_FALSE(c.Written());
}

// Records what a context streams through its connection.
class RecordingConnection final : public Connection {
 public:
  bool StartStream(Context&, int status, std::int64_t contentLength) override {
    Status = status;
    Length = contentLength;
    return true;
  }
  bool StreamWrite(std::string_view bytes) override {
    // Copied into a string, since the viewed bytes need not outlive the call.
    Writes.emplace_back(bytes);
    // The bytes are recorded before the failure is reported, so a piece the peer did not take
    // still shows in Writes.
    return !FailWrites;
  }
  bool StreamFile(int, std::int64_t, std::int64_t) override { return false; }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

  int Status = 0;
  // No sum of piece sizes can be negative, so this value shows that no stream was started.
  std::int64_t Length = -2;
  std::vector<std::string> Writes;
  bool FailWrites = false;
};

TEST(Context, PiecesAreSentInOrderUnderTheirTotalLength) {
  RecordingConnection conn;
  Context c(&conn, "GET", "/");
  EXPECT_TRUE(c.WritePieces(200, "application/json", {"{\"a\":", "", "[1,2]", "}"}));
  EXPECT_EQ(conn.Status, 200);
  // 5 + 0 + 5 + 1 bytes. The total has to be known before the first piece goes out, and the empty
  // piece is not sent at all.
  EXPECT_EQ(conn.Length, 11);
  EXPECT_EQ(conn.Writes, (std::vector<std::string>{"{\"a\":", "[1,2]", "}"}));
  EXPECT_EQ(c.ResponseHeader("Content-Type"), "application/json");
  EXPECT_TRUE(c.Written());
  EXPECT_TRUE(c.Streamed());
}

TEST(Context, PiecesStopAtAGonePeer) {
  RecordingConnection conn;
  conn.FailWrites = true;
  Context c(&conn, "GET", "/");
  EXPECT_FALSE(c.WritePieces(200, "text/plain", {"a", "b"}));
  // The failed write of "a" ends the loop over the pieces, so "b" is never tried.
  EXPECT_EQ(conn.Writes, (std::vector<std::string>{"a"}));
}

TEST(Context, PiecesWithoutConnectionAreJoined) {
  Context c(nullptr, "GET", "/");
  EXPECT_TRUE(c.WritePieces(201, "text/plain", {"ab", "", "c"}));
  EXPECT_EQ(c.StatusCode(), 201);
  // Without a connection the pieces become one buffered body, and the call still succeeds.
  EXPECT_EQ(c.ResponseBody(), "abc");
  EXPECT_TRUE(c.Written());
  EXPECT_FALSE(c.Streamed());
}

TEST(Context, FormNeedsMultipartContentType) {
  Context c(nullptr, "POST", "/");
  c.SetHeaders({{"Content-Type", "application/json"}});
  c.SetBody("{}", false);
  // A null form is the sign of failure, and FormError then holds the reason.
  EXPECT_EQ(c.Form(), nullptr);
  ASSERT_TRUE(c.FormError());
  EXPECT_EQ(c.FormError()->Text, "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(c.FormError()->Kind, utils::ErrorKind::Invalid);
}

TEST(Context, FormParsedFromBody) {
  Context c(nullptr, "POST", "/");
  c.SetHeaders({{"Content-Type", "multipart/form-data; boundary=XX"}});
  // In the body the boundary XX gets two leading dashes, and the closing one two more at its end.
  c.SetBody("--XX\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/tmp\r\n--XX--\r\n",
            false);
  const MultipartForm* form = c.Form();
  ASSERT_NE(form, nullptr) << c.FormError()->Text;
  EXPECT_FALSE(c.FormError());
  ASSERT_EQ(form->Values.count("path"), 1u);
  EXPECT_EQ(form->Values.find("path")->second, "/tmp");
}

}  // namespace
}  // namespace web
