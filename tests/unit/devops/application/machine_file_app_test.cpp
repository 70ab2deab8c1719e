/*
 * Checks the string functions behind file access on a host: cleaning a path, keeping a request
 * inside a root, taking the name of an upload, and formatting modes and temporary names. They work
 * on text alone, so the tests need no host or file. ConfinePath compares cleaned forms, which
 * makes the rules tested for CleanPath the ground for the confinement cases.
 */
#include "devops/application/machine_file_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace application {
namespace {

// A ".." removes the element before it, vanishes at the root of an absolute path, and is kept when
// a relative path has nothing left to remove. So "a/b/../../../c" uses up b and a, and the third
// ".." stays: "../c". An empty result is written ".".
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

// A path is inside when its cleaned form is the root or continues it after a slash.
// "/home/application" shares the letters of "/home/app" but not that boundary, and
// "/home/app/logs/../../app2" cleans to "/home/app2", so both are refused. Accepted paths come
// back cleaned.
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

// An empty request skips the cleaning: "/home/app/" keeps its slash here, while asking for
// "/home/app/" by name gives "/home/app".
TEST(ConfinePathTest, EmptyRequestIsTheRootAsStored) {
  for (std::string root : {"/home/app/", "/home//app", "/", "app/./x"}) {
    EXPECT_EQ(ConfinePath(root, ""), root);
  }
}

// Both slashes separate, whichever system the client runs. A trailing slash leaves an empty name,
// and ".." comes back unchanged, so a caller has to handle both results.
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

// Special bits share the execute column: lower case when execute is set too, upper case when it is
// not. So 0104755 shows "rws" for the owner and 0104644 shows "rwS". A mode without type bits,
// such as 0644, is shown as a regular file.
TEST(ModeStringTest, TypeLetterAndPermissionTriplets) {
  const struct {
    std::uint32_t mode;
    std::string out;
  } cases[] = {
      {0100644, "-rw-r--r--"}, {0040755, "drwxr-xr-x"}, {0120777, "lrwxrwxrwx"},
      {0100000, "----------"}, {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"},
      {0102750, "-rwxr-s---"}, {0102740, "-rwxr-S---"}, {0041777, "drwxrwxrwt"},
      {0101640, "-rw-r----T"}, {0010600, "prw-------"}, {0140755, "srwxr-xr-x"},
      {0020620, "crw--w----"}, {0060660, "brw-rw----"}, {0644, "-rw-r--r--"},
  };
  // Failures print the mode in octal, to match the table.
  for (const auto& c : cases) EXPECT_EQ(ModeString(c.mode), c.out) << std::oct << c.mode;
}

// The dot is added even to a name that already has one, so ".env" becomes "..env.devops-ab12". The
// directory part is kept as given: a file in "/" gets no doubled slash and a bare name no "./".
TEST(TempSiblingTest, HiddenNameInTheSameDirectory) {
  const struct {
    std::string target, out;
  } cases[] = {
      {"/home/app/a.conf", "/home/app/.a.conf.devops-ab12"},
      {"/a.conf", "/.a.conf.devops-ab12"},
      {"/home/app/.env", "/home/app/..env.devops-ab12"},
      {"rel/x", "rel/.x.devops-ab12"},
      {"x", ".x.devops-ab12"},
  };
  for (const auto& c : cases) EXPECT_EQ(TempSibling(c.target, "ab12"), c.out) << c.target;
}

}  // namespace
}  // namespace application
