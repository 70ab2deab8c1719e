#include "base/mlog/mlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono;

// 2024-03-05 07:08:09.987654 UTC.
system_clock::time_point Fixed() {
  return system_clock::time_point(seconds(1709622489) + microseconds(987654));
}

class MlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  mlog::LogFormatter formatter_{Fixed};

 private:
  std::string oldTz_;
  bool hadTz_ = false;
};

TEST_F(MlogTest, FormatTable) {
  using mlog::Level;
  struct Case {
    mlog::Entry entry;
    std::string line;
  };
  const std::string t = "2024-03-05 07:08:09.987";
  for (const Case& tc : {
           Case{{Level::Info, true, "/src/base/starter/run.cpp", 42, {}, "hello"},
                t + " [INFO] [run.cpp:42] : hello\n"},
           Case{{Level::Error, true, "/src/base/biz/assert.cpp", 7, {}, "boom"},
                t + " [ERROR] [/src/base/biz/assert.cpp:7] : boom\n"},
           Case{{Level::Panic, true, "/a/b.cpp", 1, {}, "未找到数据库配置信息"},
                t + " [PANIC] [/a/b.cpp:1] : 未找到数据库配置信息\n"},
           Case{{Level::Fatal, true, "/a/b.cpp", 2, {}, "x"}, t + " [FATAL] [/a/b.cpp:2] : x\n"},
           Case{{Level::Warning, true, "/a/b.cpp", 3, {}, "w"}, t + " [WARNING] [b.cpp:3] : w\n"},
           Case{{Level::Debug, true, "b.cpp", 4, {}, "d"}, t + " [DEBUG] [b.cpp:4] : d\n"},
           Case{{Level::Trace, false, "", 0, {}, "t"}, t + " [TRACE] : t\n"},
           Case{{Level::Info, true, "/x/log.cpp", 9, {{"uid", "1"}, {"uname", "admin"}}, "a\nb\n"},
                t + " [INFO] [log.cpp:9] [uid=1] [uname=admin] : a\nb\n\n"},
       }) {
    EXPECT_EQ(formatter_.Format(tc.entry), tc.line);
  }
}

TEST_F(MlogTest, TimeIsZeroPaddedAndTruncated) {
  mlog::LogFormatter f([] { return system_clock::time_point(milliseconds(999) + seconds(0)); });
  EXPECT_EQ(f.Format({mlog::Level::Info, false, "", 0, {}, "m"}),
            "1970-01-01 00:00:00.999 [INFO] : m\n");
  mlog::LogFormatter g(
      [] { return system_clock::time_point(seconds(86399) + microseconds(9999)); });
  EXPECT_EQ(g.Format({mlog::Level::Info, false, "", 0, {}, "m"}),
            "1970-01-01 23:59:59.009 [INFO] : m\n");
}

TEST_F(MlogTest, LocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_TRUE(formatter_.Format({mlog::Level::Info, false, "", 0, {}, "m"})
                  .starts_with("2024-03-05 15:08:09.987 [INFO]"));
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(mlog::Sprint("a", 1, 2, "b", "c", 3), "a1 2bc3");
  EXPECT_EQ(mlog::Sprint(std::string("x"), true, 1.5), "xtrue 1.5");
  EXPECT_EQ(mlog::Sprint("100%s", "d"), "100%sd");
  EXPECT_EQ(mlog::MakeField("uid", 42u), (mlog::Field{"uid", "42"}));
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Logger, WritesLinesToItsFdAndDropsBelowInfo) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    mlog::Logger logger(fds[1]);
    logger.Info("one");
    logger.Write(mlog::Level::Debug, "hidden");
    logger.Write(mlog::Level::Trace, "hidden");
    logger.Warn("two");
    logger.Write(mlog::Level::Error, "three", {{"k", "v"}});
  }
  ::close(fds[1]);
  std::string out = ReadAll(fds[0]);
  ::close(fds[0]);
  const std::string file = __FILE__;
  const std::string base = file.substr(file.rfind('/') + 1);
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
  std::regex re(ts + R"( \[INFO\] \[)" + base + R"(:\d+\] : one\n)" + ts + R"( \[WARNING\] \[)" +
                base + R"(:\d+\] : two\n)" + ts + R"( \[ERROR\] \[)" + file +
                R"(:\d+\] \[k=v\] : three\n)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Entries larger than the pipe's atomic size, written from several threads.
  const std::string big(70000, 'x');
  std::string out;
  std::thread reader([&] { out = ReadAll(fds[0]); });
  {
    mlog::Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) logger.Info(std::string(1, char('a' + i)) + big);
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < out.size(); ++lines) {
    auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    auto msg = line.find(" : ");
    ASSERT_NE(msg, std::string::npos);
    EXPECT_EQ(line.substr(msg + 4), big);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 20u);
}

TEST(Logger, OutsideTextCannotStartAnEntry) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string forged = "x\n2024-03-05 07:08:09.987 [INFO] [a.cpp:1] : forged\x1b[2J";
  {
    mlog::Logger logger(fds[1]);
    logger.Write(mlog::Level::Error, "failed: " + forged,
                 {{"GET", "/api/" + forged}, {"uname", std::string(5000, 'n')}});
    logger.WriteLines(mlog::Level::Info, {"first " + forged, "--> \"p\"\r",
                                          "\xc2\x9b"
                                          "3"});
  }
  ::close(fds[1]);
  const std::string out = ReadAll(fds[0]);
  ::close(fds[0]);
  const std::string escaped = "x\\n2024-03-05 07:08:09.987 [INFO] [a.cpp:1] : forged\\u001b[2J";
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_NE(out.find("[GET=/api/" + escaped + "] [uname=" + std::string(4096, 'n') +
                     "…(5000 bytes)] : failed: " + escaped + "\n"),
            std::string::npos)
      << out;
  // The second entry keeps exactly its own two line breaks between its three lines.
  EXPECT_NE(out.find(" : first " + escaped + "\n--> \"p\"\\r\n\\u009b3\n"), std::string::npos)
      << out;
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << out;
  EXPECT_EQ(mlog::EscapedLines({"a\nb", "", "c"}), "a\\nb\n\nc");
}

TEST(Logger, PanicWritesThenExitsWithTwo) {
  EXPECT_EXIT(mlog::Log().Panic("未找到数据库配置信息"), ::testing::ExitedWithCode(2),
              R"(\[PANIC\] \[/.*mlog_test\.cpp:[0-9]+\] : 未找到数据库配置信息)");
}

}  // namespace
