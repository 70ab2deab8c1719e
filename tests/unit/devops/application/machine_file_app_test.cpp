#include "devops/application/machine_file_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace application {
namespace {

TEST(CleanPathTest, LexicalRules) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/home/app", "/home/app"},
      {"/home/app/", "/home/app"},
      {"/home//app///logs", "/home/app/logs"},
      {"/home/app/./logs/.", "/home/app/logs"},
      {"/home/app/../etc", "/home/etc"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"a/b", "a/b"},
      {"./a", "a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"../../x", "../../x"},
      {"a/..", "."},
      {"", "."},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ConfinePathTest, InsideAndOutsideTheRoot) {
  const std::optional<std::string> out;  // refused
  const struct {
    std::string root, requested;
    std::optional<std::string> use;
  } cases[] = {
      {"/home/app", "/home/app", "/home/app"},
      {"/home/app", "/home/app/", "/home/app"},
      {"/home/app", "/home/app/logs/a.log", "/home/app/logs/a.log"},
      {"/home/app", "/home/app//logs/./a.log", "/home/app/logs/a.log"},
      {"/home/app", "/home/app/logs/../a.log", "/home/app/a.log"},
      {"/home/app", "/home/application", out},
      {"/home/app", "/home/app-old/x", out},
      {"/home/app", "/home/app/../etc/passwd", out},
      {"/home/app", "/home/app/logs/../../app2", out},
      {"/home/app", "/home/app/..", out},
      {"/home/app", "/home", out},
      {"/home/app", "/etc", out},
      {"/home/app", "/", out},
      {"/home/app", "home/app", out},
      {"/home/app", "../home/app", out},
      // A root stored with a trailing slash (or doubled ones) draws the same line.
      {"/home/app/", "/home/app", "/home/app"},
      {"/home/app/", "/home/app/", "/home/app"},
      {"/home/app/", "/home/app/logs/a.log", "/home/app/logs/a.log"},
      {"/home/app/", "/home/app//logs/./a.log", "/home/app/logs/a.log"},
      {"/home/app/", "/home/application", out},
      {"/home/app/", "/home/app/../etc/passwd", out},
      {"/home/app/", "/home", out},
      {"//home//app/", "/home/app/x", "/home/app/x"},
      // The root "/" holds every absolute path and no relative one.
      {"/", "/", "/"},
      {"/", "/etc/passwd", "/etc/passwd"},
      {"/", "/../../etc//passwd", "/etc/passwd"},
      {"/", "tmp/x", out},
      {"/", "./tmp", out},
      {"/", "..", out},
      {"//", "/tmp", "/tmp"},
      // A relative root stays relative: its paths are the server's to resolve.
      {"app", "app/x", "app/x"},
      {"app", "app/../x", out},
      {"app", "/app/x", out},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfinePath(c.root, c.requested), c.use) << c.root << " | " << c.requested;
  }
}

TEST(ConfinePathTest, EmptyRequestIsTheRootAsStored) {
  for (std::string root : {"/home/app/", "/home//app", "/", "app/./x"}) {
    EXPECT_EQ(ConfinePath(root, ""), root);
  }
}

TEST(UploadBaseNameTest, LastElementAfterEitherSlash) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"../../x.sh", "x.sh"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"dir\\..\\..\\x", "x"},
      {"a/b\\c", "c"},
      {"a\\b/c", "c"},
      {"dir/", ""},
      {"..", ".."},
      {"a/..", ".."},
      {"", ""},
      {"名字 with space.log", "名字 with space.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadBaseName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace application
