/*
 * Checks how request paths turn into paths on disk and what is answered for them. The first two
 * tests run tables of inputs through the path and content type functions, without touching the
 * disk in the test itself. The fixture builds a real directory tree for each test and reads status
 * and body back from a Context. The last test keeps one cache across several requests while the
 * file changes underneath, so its steps depend on their order.
 */
#include "base/web/static.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace web {
namespace {

TEST(StaticPath, StaysBelowRoot) {
  struct Case {
    std::string root, filepath;
    std::optional<std::string> want;
  };
  // A ".." segment is refused even where the result would stay below root: "/a/../b" gives no
  // path, not "/srv/www/b". Names that merely contain dots, such as "..a" or "...", pass. The
  // explicit length 4 keeps the NUL byte in the string; without it the text would end at "/a".
  const Case cases[] = {
      {"/srv/www", "/a/b.css", "/srv/www/a/b.css"},
      {"/srv/www/", "/index.html", "/srv/www/index.html"},
      {"/srv/www", "/", "/srv/www"},
      {"/srv/www", "", "/srv/www"},
      {"/srv/www", "//a///./b", "/srv/www/a/b"},
      {"dist", "/app.js", "dist/app.js"},
      {"/srv/www", "/..", std::nullopt},
      {"/srv/www", "/../etc/passwd", std::nullopt},
      {"/srv/www", "/a/../../etc/passwd", std::nullopt},
      {"/srv/www", "/a/../b", std::nullopt},
      {"/srv/www", "/a/..", std::nullopt},
      {"/srv/www", std::string("/a\0b", 4), std::nullopt},
      {"/srv/www", "/..a/b..", "/srv/www/..a/b.."},
      {"/srv/www", "/...", "/srv/www/..."},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ResolveStaticPath(tc.root, tc.filepath), tc.want) << tc.filepath;
}

TEST(StaticPath, ContentTypes) {
  struct Case {
    std::string name, type;
  };
  // The last extension decides, in any letter case: "a.js.map" is JSON, not JavaScript. A dot in a
  // directory name does not count, so "dir.d/noext" falls back to the octet stream type.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/APP.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"p.jpg", "image/jpeg"},
      {"g.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"r.txt", "text/plain; charset=utf-8"},
      {"w.wasm", "application/wasm"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"a.js.map", "application/json"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ContentTypeFor(tc.name), tc.type) << tc.name;
}

// A directory tree with a symlink inside root and a secret beside it.
class StaticServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/static-test-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array; base
    // copies the result before that array goes away.
    base = mkdtemp(tmpl);
    root = base + "/www";
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(root + "/empty");
    Put(root + "/sub/index.html", "<p>sub</p>");
    Put(root + "/a.txt", "hello");
    Put(base + "/secret", "top secret");
    std::filesystem::create_directory_symlink(root + "/sub", root + "/link");
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next request reads it. An existing file is truncated first.
  static void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::pair<int, std::string> Get(const std::string& filepath) {
    Context c(nullptr, "GET", "/");
    ServeStaticDir(c, root, filepath);
    return {c.StatusCode(), c.ResponseBody()};
  }
  std::string base, root;
};

TEST_F(StaticServe, FilesIndexesAndRefusals) {
  struct Case {
    std::string filepath;
    int status;
    std::string body;
  };
  // A directory answers with its index.html, or 404 when it has none, as for "/empty/" and "/".
  // The link is followed because its target lies inside root.
  const Case cases[] = {
      {"/a.txt", 200, "hello"},
      {"/sub", 200, "<p>sub</p>"},
      {"/sub/", 200, "<p>sub</p>"},
      {"/link/index.html", 200, "<p>sub</p>"},
      {"/empty/", 404, "404 page not found"},
      {"/", 404, "404 page not found"},
      {"/missing.txt", 404, "404 page not found"},
      {"/../secret", 404, "404 page not found"},
      {"/sub/../../secret", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    auto [status, body] = Get(tc.filepath);
    EXPECT_EQ(status, tc.status) << tc.filepath;
    EXPECT_EQ(body, tc.body) << tc.filepath;
  }
}

TEST_F(StaticServe, StaticFileServesOnlyRegularFiles) {
  Context ok(nullptr, "GET", "/");
  ServeStaticFile(ok, root + "/a.txt");
  EXPECT_EQ(ok.StatusCode(), 200);
  EXPECT_EQ(ok.ResponseHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.ResponseHeader("Accept-Ranges"), "bytes");
  EXPECT_TRUE(ok.ResponseHeader("Last-Modified").has_value());
  Context dir(nullptr, "GET", "/");
  // "/sub" holds an index.html, yet the answer is 404: the index lookup belongs to ServeStaticDir.
  ServeStaticFile(dir, root + "/sub");
  EXPECT_EQ(dir.StatusCode(), 404);
}

TEST_F(StaticServe, CachedFileFollowsChanges) {
  StaticCache cache;
  auto get = [&](const std::string& filepath) {
    Context c(nullptr, "GET", "/");
    ServeStaticDir(c, root, filepath, &cache);
    return std::make_pair(c.StatusCode(), c.ResponseBody());
  };
  EXPECT_EQ(get("/a.txt"), std::make_pair(200, std::string("hello")));
  EXPECT_EQ(get("/a.txt"), std::make_pair(200, std::string("hello")));
  // Both texts are five bytes long, so a cache that compared sizes alone would still answer
  // "hello".
  Put(root + "/a.txt", "world");  // same size
  EXPECT_EQ(get("/a.txt"), std::make_pair(200, std::string("world")));
  std::filesystem::remove(root + "/a.txt");
  EXPECT_EQ(get("/a.txt").first, 404);
  Put(root + "/a.txt", "longer text");
  EXPECT_EQ(get("/a.txt"), std::make_pair(200, std::string("longer text")));
}

}  // namespace
}  // namespace web
