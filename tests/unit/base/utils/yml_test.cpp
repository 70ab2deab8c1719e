/*
 * Checks how YAML text becomes a config record. LoadText writes a case to a temporary file, loads
 * it through LoadYml and takes the path prefix off a failure, so the tables hold the decoder's
 * message alone. The cases run from a full record over absent sections and scalar kinds to errors
 * that name line and key. File system errors call LoadYml directly, because their text carries no
 * such prefix.
 */
#include "base/utils/yml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/config/config.h"

namespace {

// Keeps the text on disk for as long as the object lives; the destructor deletes the file, so the
// path must not be used after that.
struct YmlFile {
  explicit YmlFile(const std::string& text) {
    // mkstemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal. It also creates the file, which gives tests running side by side different names.
    char tmpl[] = "/tmp/yml_test_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    ::close(fd);
    // The unnamed stream is closed at the end of this statement, so the text has been flushed
    // before LoadYml opens the file.
    std::ofstream(path) << text;
  }
  ~YmlFile() { std::remove(path.c_str()); }
  std::string path;
};

utils::Err LoadText(const std::string& text, config::Config& out) {
  // Has to outlive both the load and the use of its path in the prefix below.
  YmlFile file(text);
  utils::Err err = utils::LoadYml(file.path, out);
  if (err) {
    // Strip the path part so cases compare the decoder's message.
    const std::string prefix = "无法解析 [" + file.path + "] -- ";
    EXPECT_EQ(err->Text.substr(0, prefix.size()), prefix);
    err->Text = err->Text.substr(prefix.size());
  }
  return err;
}

TEST(LoadYml, FillsEveryKey) {
  config::Config c;
  // The unknown key extra at the end of the text must not make the load fail.
  ASSERT_FALSE(LoadText(R"(app:
  name: devops
  version: 1.0.0
server:
  port: 8888
  model: release
  cors: true
  jwt-key: "abc"
  max-body-bytes: 1024
  data-dir: /var/lib/devops
  static:
    - relative-path: /assets
      root: ./static/assets
    - relative-path: /img
      root: ./img
  static-file:
    - relative-path: /
      filepath: ./static/index.html
redis:
  host: localhost
  port: 6379
  password: ""
  db: 0
mysql:
  host: localhost:3306
  config: charset=utf8&loc=Local&parseTime=true
  db-name: devops
  username: root
  password: p@ss
  max-idle-conns: 5
  max-open-conns: 10
  log-mode: false
extra: ignored
)",
                        c));
  // The sections are pointers. A missing one ends the test here instead of being dereferenced
  // below.
  ASSERT_TRUE(c.App && c.Server && c.Redis && c.Mysql);
  EXPECT_EQ(c.App->GetAppInfo(), "[devops:1.0.0]");
  EXPECT_EQ(c.Server->Port, 8888);
  EXPECT_EQ(c.Server->GetPort(), ":8888");
  EXPECT_EQ(c.Server->Model, "release");
  EXPECT_TRUE(c.Server->Cors);
  EXPECT_EQ(c.Server->JwtKey, "abc");
  EXPECT_EQ(c.Server->MaxBodyBytes, 1024);
  EXPECT_EQ(c.Server->DataDir, "/var/lib/devops");
  ASSERT_EQ(c.Server->Static.size(), 2u);
  EXPECT_EQ(c.Server->Static[1].RelativePath, "/img");
  EXPECT_EQ(c.Server->Static[1].Root, "./img");
  ASSERT_EQ(c.Server->StaticFile.size(), 1u);
  EXPECT_EQ(c.Server->StaticFile[0].Filepath, "./static/index.html");
  EXPECT_EQ(c.Redis->Port, 6379);
  EXPECT_EQ(c.Mysql->Dbname, "devops");
  EXPECT_EQ(c.Mysql->MaxIdleConns, 5);
  EXPECT_EQ(c.Mysql->MaxOpenConns, 10);
  // The password goes into the DSN as written: the @ of p@ss is not escaped, so the text holds two
  // of them.
  EXPECT_EQ(c.Mysql->Dsn(),
            "root:p@ss@tcp(localhost:3306)/devops?charset=utf8&loc=Local&parseTime=true");
}

TEST(LoadYml, AbsentSectionsStayNullAndDefaultsHold) {
  struct Case {
    const char* text;
    bool server;
  };
  // A section object exists once its key has a mapping, even an empty one. "server:" alone is a
  // null value and leaves the pointer null, while "server: {}" creates the section with its
  // defaults.
  for (const Case& tc :
       {Case{"", false}, Case{"# only a comment\n", false}, Case{"server:\n", false},
        Case{"server: {}\n", true}, Case{"server:\n  port: 1\n", true}}) {
    config::Config c;
    ASSERT_FALSE(LoadText(tc.text, c)) << tc.text;
    EXPECT_FALSE(c.App || c.Redis || c.Mysql) << tc.text;
    ASSERT_EQ(bool(c.Server), tc.server) << tc.text;
    if (c.Server) {
      // 64 << 20 is 67108864 bytes, the limit that holds when max-body-bytes is not given.
      EXPECT_EQ(c.Server->MaxBodyBytes, 64LL << 20);
      EXPECT_EQ(c.Server->DataDir, "./data");
      EXPECT_TRUE(c.Server->Static.empty());
    }
  }
}

TEST(LoadYml, ScalarsOfTheRightKind) {
  struct Case {
    const char* text;
    std::int64_t port;
    bool cors;
    const char* model;
  };
  // The target field decides how a plain scalar is read: 12 and true stay text for model, though
  // they look like a number and a bool. 0x10 is read as hexadecimal, 16. The null forms, ~, null
  // and nothing at all, leave 0, false and the empty string.
  for (const Case& tc : {
           Case{"port: 8888\ncors: false\nmodel: debug", 8888, false, "debug"},
           Case{"port: -1\ncors: yes\nmodel: 12", -1, true, "12"},
           Case{"port: 0x10\ncors: True\nmodel: true", 16, true, "true"},
           Case{"port: 9223372036854775807\ncors: on\nmodel: ''", 9223372036854775807LL, true, ""},
           Case{"port: !!int 7\ncors: FALSE\nmodel: \"x y\"", 7, false, "x y"},
           Case{"port: ~\ncors: null\nmodel:", 0, false, ""},
       }) {
    config::Config c;
    std::string text = "server:\n";
    // Indents the lines by two spaces to put them under server. On the last line find gives npos,
    // which substr takes as "up to the end", and the empty rest then stops the loop.
    for (std::string_view rest = tc.text; !rest.empty();) {
      auto nl = rest.find('\n');
      text += "  " + std::string(rest.substr(0, nl)) + "\n";
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    utils::Err err = LoadText(text, c);
    // The streamed operands are evaluated only when the assertion fails, so err->Text is not
    // touched on success.
    ASSERT_FALSE(err) << text << err->Text;
    EXPECT_EQ(c.Server->Port, tc.port) << text;
    EXPECT_EQ(c.Server->Cors, tc.cors) << text;
    EXPECT_EQ(c.Server->Model, tc.model) << text;
  }
}

TEST(LoadYml, WrongKindFailsNamingLineAndKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Quotes make a scalar a string, so "8888" is refused where a plain 8888 passes. The long number
  // is an integer by its tag but exceeds the int64 maximum of 9223372036854775807. Scalars are
  // quoted in the message, lists and mappings are not; list items count from 0, as in static[0],
  // and a wrong top level has no key path.
  for (const Case& tc : {
           Case{"app:\n  name: x\nserver:\n  port: \"8888\"\n",
                "line 4: cannot unmarshal !!str `8888` into int64 at server.port"},
           Case{"server:\n  port: '1'\n",
                "line 2: cannot unmarshal !!str `1` into int64 at server.port"},
           Case{"server:\n  port: 1.5\n",
                "line 2: cannot unmarshal !!float `1.5` into int64 at server.port"},
           Case{"server:\n  port: abc\n",
                "line 2: cannot unmarshal !!str `abc` into int64 at server.port"},
           Case{"server:\n  port: 99999999999999999999\n",
                "line 2: cannot unmarshal !!int `99999999999999999999` into int64 at "
                "server.port"},
           Case{"server:\n  cors: \"true\"\n",
                "line 2: cannot unmarshal !!str `true` into bool at server.cors"},
           Case{"server:\n  cors: 1\n",
                "line 2: cannot unmarshal !!int `1` into bool at server.cors"},
           Case{"server:\n  model: [a]\n",
                "line 2: cannot unmarshal !!seq into string at server.model"},
           Case{"server: 8888\n", "line 1: cannot unmarshal !!int `8888` into mapping at server"},
           Case{"server:\n  static: /x\n",
                "line 2: cannot unmarshal !!str `/x` into list at server.static"},
           Case{"server:\n  static:\n    - relative-path: /a\n      root: {a: 1}\n",
                "line 4: cannot unmarshal !!map into string at server.static[0].root"},
           Case{"mysql:\n  max-open-conns: \"10\"\n",
                "line 2: cannot unmarshal !!str `10` into int64 at mysql.max-open-conns"},
           Case{"redis:\n  port: \"6379\"\n",
                "line 2: cannot unmarshal !!str `6379` into int64 at redis.port"},
           Case{"- a\n- b\n", "line 1: cannot unmarshal !!seq into mapping"},
       }) {
    config::Config c;
    utils::Err err = LoadText(tc.text, c);
    ASSERT_TRUE(err) << tc.text;
    EXPECT_EQ(err->Text, tc.message);
  }
}

TEST(LoadYml, SyntaxErrorNamesTheLine) {
  config::Config c;
  utils::Err err = LoadText("server:\n  port: 1\n  cors: [true\n", c);
  ASSERT_TRUE(err);
  // Just the start of the message is compared; the number and the wording that follow are left
  // open.
  EXPECT_TRUE(err->Text.starts_with("line ")) << err->Text;
  EXPECT_FALSE(c.Server);
}

TEST(LoadYml, FailureLeavesTheRecordUntouched) {
  config::Config c;
  ASSERT_FALSE(LoadText("app:\n  name: old\n", c));
  // The app section is good and stands before the bad port. That the name stays "old" means
  // LoadYml may not write to the record until the whole text has been decoded.
  ASSERT_TRUE(LoadText("app:\n  name: new\nserver:\n  port: x\n", c));
  EXPECT_EQ(c.App->Name, "old");
  EXPECT_FALSE(c.Server);
}

TEST(LoadYml, FileSystemErrorUnchanged) {
  config::Config c;
  utils::Err err = utils::LoadYml("/nonexistent/dir/config.yml", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "open /nonexistent/dir/config.yml: no such file or directory");

  // A directory can be opened for reading on Linux and fails at the first read, so this message
  // says "read" where the missing file says "open".
  err = utils::LoadYml("/tmp", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "read /tmp: is a directory");
}

}  // namespace
