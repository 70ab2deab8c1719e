/*
 * Tests the log formatter with a fixed clock, then the logger on pipes and temporary files, and
 * last the ways a process can end. A caller hands its entry to the logger and one of the callers
 * writes for the others, so an info call may return before its line is out, while an error call
 * may not. The tests therefore flush, switch the descriptor or destroy the logger before they
 * read. Those that read a pipe to its end must first close each write end, or the read would wait
 * forever.
 */
#include "base/mlog/mlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include "base/global/global.h"

namespace {

using namespace std::chrono;

// 2024-03-05 07:08:09.987654 UTC.
system_clock::time_point Fixed() {
  // The 987654 microseconds have to print as .987: the fraction is cut, not rounded to .988.
  return system_clock::time_point(seconds(1709622489) + microseconds(987654));
}

// Pins the time zone to UTC for each test, because the formatter prints local time, and puts the
// old setting back afterwards.
class MlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTz_ = tz ? tz : "";
    // Kept apart from the text because an unset TZ and an empty one are different settings, and
    // oldTz_ is empty for both.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; without it the conversion to local time could go on using
    // the earlier zone.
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

// Error, Panic and Fatal print the full source path, the other levels only the file name, and an
// entry without a caller has no such bracket. Fields stand between the caller and the message.
// Format keeps line breaks in the message and adds its own, so "a\nb\n" ends in two.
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
  // 86399 is the last second of the day, and 9999 microseconds are cut to 9 milliseconds, padded
  // to 009.
  mlog::LogFormatter g(
      [] { return system_clock::time_point(seconds(86399) + microseconds(9999)); });
  EXPECT_EQ(g.Format({mlog::Level::Info, false, "", 0, {}, "m"}),
            "1970-01-01 23:59:59.009 [INFO] : m\n");
}

TEST_F(MlogTest, LocalTime) {
  // Replaces the UTC set by SetUp. Shanghai is eight hours ahead, so 07:08 prints as 15:08.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_TRUE(formatter_.Format({mlog::Level::Info, false, "", 0, {}, "m"})
                  .starts_with("2024-03-05 15:08:09.987 [INFO]"));
}

TEST(Sprint, SpacesOnlyBetweenNonTexts) {
  // A space goes between two neighbours only when neither is text: 1 and 2 are parted, while "a"
  // and 1 or 2 and "b" are joined.
  EXPECT_EQ(mlog::Sprint("a", 1, 2, "b", "c", 3), "a1 2bc3");
  EXPECT_EQ(mlog::Sprint(std::string("x"), true, 1.5), "xtrue 1.5");
  EXPECT_EQ(mlog::Sprint("100%s", "d"), "100%sd");
  EXPECT_EQ(mlog::MakeField("uid", 42u), (mlog::Field{"uid", "42"}));
}

// Reads until end of file, which a pipe reports only once all copies of its write end are closed.
// A read error ends the loop too.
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
    // The block destroys the logger before its descriptor is closed; the lines are expected to be
    // out by then without a Flush.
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
  // The match covers the whole output, so a Debug or Trace line that got through would fail it.
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Entries larger than the pipe's atomic size, written from several threads.
  const std::string big(70000, 'x');
  std::string out;
  // Reads while the writers run: the 20 lines come to about 1.4 MB, far more than a pipe holds, so
  // without a reader the writers would block and the joins would hang.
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
    // Skips the three characters of " : " and the one letter that names the writer.
    EXPECT_EQ(line.substr(msg + 4), big);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 20u);
}

TEST(Logger, OutsideTextCannotStartAnEntry) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A line break followed by a complete imitation entry, then an escape sequence that would clear
  // a terminal.
  const std::string forged = "x\n2024-03-05 07:08:09.987 [INFO] [a.cpp:1] : forged\x1b[2J";
  {
    mlog::Logger logger(fds[1]);
    logger.Write(mlog::Level::Error, "failed: " + forged,
                 {{"GET", "/api/" + forged}, {"uname", std::string(5000, 'n')}});
    // Each item becomes a line of the same entry. The last literal is split because the hex escape
    // would otherwise take in the 3; its two bytes are the UTF-8 form of the control character
    // U+009B.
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
  // Field values are escaped as well, and the long one is cut: 4096 of its 5000 characters remain,
  // followed by the full size.
  EXPECT_NE(out.find("[GET=/api/" + escaped + "] [uname=" + std::string(4096, 'n') +
                     "…(5000 bytes)] : failed: " + escaped + "\n"),
            std::string::npos)
      << out;
  // The second entry keeps exactly its own two line breaks between its three lines.
  EXPECT_NE(out.find(" : first " + escaped + "\n--> \"p\"\\r\n\\u009b3\n"), std::string::npos)
      << out;
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // One line break ends the first entry and three belong to the second; a break let through from
  // the outside text would raise the count.
  EXPECT_EQ(lines, 4u) << out;
  EXPECT_EQ(mlog::EscapedLines({"a\nb", "", "c"}), "a\\nb\n\nc");
}

TEST(Logger, PanicWritesThenExitsWithTwo) {
  // The call runs in a child process, and the pattern is matched against what that child wrote to
  // standard error.
  EXPECT_EXIT(global::Log->Panic("未找到数据库配置信息"), ::testing::ExitedWithCode(2),
              R"(\[PANIC\] \[/.*mlog_test\.cpp:[0-9]+\] : 未找到数据库配置信息)");
}

}  // namespace

// A temporary file the test reads back; removed at the end.
class TempLog {
 public:
  TempLog() {
    char path[] = "/tmp/mlog_test_XXXXXX";
    // Fills in the XXXXXX in place, so the path has to be a writable array and is copied only
    // afterwards.
    fd_ = mkstemp(path);
    path_ = path;
  }
  ~TempLog() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }
  off_t Size() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return st.st_size;
  }
  // Uses pread with its own offset and leaves the file position alone. The logger writes through
  // the same descriptor, so moving the position would make its next line land in the wrong place.
  std::string Read(off_t from = 0) const {
    std::string out;
    char buf[1 << 16];
    ssize_t n;
    for (off_t at = from; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The message of one whole line of this file's calls: after the timestamp, level and
// caller, " : "; empty when the line has another form.
std::string_view MessageOf(std::string_view line) {
  // A pattern for the timestamp: 0 stands for any digit, and the other characters must match
  // exactly.
  constexpr std::string_view kTime = "0000-00-00 00:00:00.000";
  if (line.size() < kTime.size()) return {};
  for (std::size_t i = 0; i < kTime.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kTime[i] == '0' ? !digit : line[i] != kTime[i]) return {};
  }
  line.remove_prefix(kTime.size());
  if (!line.starts_with(" [INFO] [") && !line.starts_with(" [ERROR] [")) return {};
  const std::size_t caller = line.find("mlog_test.cpp:");
  const std::size_t end = line.find("] : ");
  if (caller == std::string_view::npos || end == std::string_view::npos || caller > end) return {};
  // Skips the four characters of "] : ". The result points into the caller's text and is valid
  // only as long as that text.
  return line.substr(end + 4);
}

TEST(Logger, ManyThreadsEachLineWholeOnceAndInOrder) {
  constexpr int kThreads = 64;
  constexpr int kLines = 10000;
  TempLog file;
  {
    mlog::Logger logger(file.Fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int n = 0; n < kLines; ++n) {
          // Some error lines, which wait for their write, among the info ones.
          logger.Write(n % 97 == 0 ? mlog::Level::Error : mlog::Level::Info,
                       fmt::format("t{} n{} {}", t, n, std::string(t, 'p')));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string out = file.Read();
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < out.size(); ++lines) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line cut";
    const std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    const std::string_view msg = MessageOf(line);
    int t = -1, n = -1, used = 0;
    // Expects 2 because %n does not count as a conversion; it stores where the padding starts. An
    // empty message gives no conversions and fails here.
    ASSERT_EQ(std::sscanf(std::string(msg).c_str(), "t%d n%d %n", &t, &n, &used), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // The padding length equals the thread number, so a line cut short or mixed with another
    // thread's shows up.
    ASSERT_EQ(msg.substr(static_cast<std::size_t>(used)), std::string(t, 'p')) << line;
    // Each thread's numbers have to rise by one from 0, so a lost, repeated or swapped line fails
    // at once.
    ASSERT_EQ(n, next[t]) << "thread " << t << " out of order or repeated: " << line;
    ++next[t];
  }
  EXPECT_EQ(lines, std::size_t{kThreads} * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(Logger, ErrorLineIsOnTheFileWhenTheCallReturns) {
  TempLog file;
  mlog::Logger logger(file.Fd());
  std::atomic<bool> stop{false};
  // Info lines from other threads keep a writer busy, so an error line usually
  // arrives while someone else is writing.
  std::vector<std::thread> noise;
  for (int t = 0; t < 8; ++t) {
    noise.emplace_back([&] {
      while (!stop) {
        logger.Info(std::string(200, 'i'));
        std::this_thread::sleep_for(microseconds(20));
      }
    });
  }
  // Counted rather than asserted in the loop: leaving the test early would destroy running
  // threads, which ends the whole process.
  std::size_t missing = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string text = fmt::format("error {}", i);
    // The size before the call limits the search to what was written since. Noise lines may be
    // among it, and the line break in the searched text keeps "error 1" from matching "error 10".
    const off_t before = file.Size();
    logger.Error(text);
    if (file.Read(before).find(" : " + text + "\n") == std::string::npos) ++missing;
  }
  stop = true;
  for (auto& th : noise) th.join();
  EXPECT_EQ(missing, 0u);
}

TEST(Logger, FlushAndSetFdWriteWhatWasHandedIn) {
  TempLog first, second;
  mlog::Logger logger(first.Fd());
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) logger.Info("noise");
  });
  logger.Info("to the first");
  logger.SetFd(second.Fd());
  // Read without a Flush on purpose: SetFd itself has to write the earlier lines to the old file
  // before it returns.
  const std::string before = first.Read();
  logger.Info("to the second");
  // Needed before the read, as the info line may still be waiting for the thread that is writing
  // at the moment.
  logger.Flush();
  const std::string after = second.Read();
  stop = true;
  noise.join();
  EXPECT_NE(before.find(" : to the first\n"), std::string::npos);
  EXPECT_EQ(before.find("to the second"), std::string::npos);
  EXPECT_NE(after.find(" : to the second\n"), std::string::npos);
  EXPECT_EQ(after.find("to the first"), std::string::npos);
}

// The fatal signal handler writes the entries logged before it, then the trace, then
// lets the signal end the process as it would have.
TEST(CrashTrace, FlushesThenWritesTheSignalAndStack) {
  struct Case {
    int signal;
    void (*crash)();
    const char* name;
  };
  for (const Case& tc : {
           Case{SIGABRT, [] { std::abort(); }, "SIGABRT"},
           Case{SIGILL, [] { ::raise(SIGILL); }, "SIGILL"},
       }) {
    // The child has to die from the signal itself, not leave with an exit code. The pattern also
    // fixes the order: the info line first, then the signal's name and a stack in which this test
    // can be found.
    EXPECT_EXIT(
        {
          mlog::InstallSignalHandlers();
          global::Log->Info("before the crash");
          tc.crash();
        },
        ::testing::KilledBySignal(tc.signal),
        std::string("\\[INFO\\] \\[mlog_test\\.cpp:[0-9]+\\] : before the crash\n.*fatal signal ") +
            tc.name + ", stack:\n.*CrashTrace")
        << tc.name;
  }
}

// A pipe whose buffer is full, so the next write to it blocks until the test reads.
struct FullPipe {
  int fds[2] = {-1, -1};
  // Bytes of junk in front of whatever the test writes, so it can be cut off later. It stays 0
  // when the pipe could not be made, which the tests check first.
  std::size_t filled = 0;
  FullPipe() {
    if (pipe(fds) != 0) return;
    const int flags = fcntl(fds[1], F_GETFL);
    // Filling needs a write that fails instead of blocking once there is no room. The old flags
    // come back afterwards, as the logger's write is meant to block.
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string junk(4096, '#');
    for (ssize_t n; (n = ::write(fds[1], junk.data(), junk.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
    fcntl(fds[1], F_SETFL, flags);
  }
  ~FullPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriteEnd() {
    ::close(fds[1]);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another file.
    fds[1] = -1;
  }
};

TEST(Logger, CallersDoNotQueueBehindASlowWriteAndNothingIsLost) {
  FullPipe out;
  ASSERT_GT(out.filled, 0u);
  std::string read;
  {
    mlog::Logger logger(out.fds[1]);
    // The first caller becomes the writer and blocks on the full pipe.
    std::thread first([&] { logger.Info("first"); });
    // Gives the first thread time to reach its blocked write; otherwise the second call could
    // become the writer itself.
    std::this_thread::sleep_for(milliseconds(100));
    auto second = std::async(std::launch::async, [&] { logger.Info("second"); });
    // Nothing has read from the pipe yet, so the second call can be ready only if it left its line
    // for the blocked writer.
    EXPECT_EQ(second.wait_for(seconds(2)), std::future_status::ready)
        << "an info line waited for another caller's write";
    std::thread reader([&] { read = ReadAll(out.fds[0]); });
    first.join();
    second.wait();
    // Flush returns once the pending line is written too.
    logger.Flush();
    // The reader stops only at end of file, so this has to come before its join, and after the
    // Flush that still needs the descriptor.
    out.CloseWriteEnd();
    reader.join();
  }
  ASSERT_EQ(read.substr(0, out.filled), std::string(out.filled, '#'));
  const std::string lines = read.substr(out.filled);
  const std::size_t first = lines.find(" : first\n");
  const std::size_t second = lines.find(" : second\n");
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_NE(second, std::string::npos) << lines;
  EXPECT_LT(first, second) << lines;
}

// A normal exit and a request to stop both write the lines still pending.
TEST(Logger, EndingTheProcessWritesLinesStillPending) {
  struct Case {
    const char* name;
    void (*end)();
    bool signalled;
    // The signal number when signalled is true, otherwise the exit status.
    int code;
  };
  for (const Case& tc : {
           Case{"exit", [] { std::exit(0); }, false, 0},
           Case{"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }, true, SIGTERM},
       }) {
    FullPipe out;
    ASSERT_GT(out.filled, 0u);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out.fds[0]);
      ::close(ready[0]);
      mlog::InstallSignalHandlers();
      global::Log->SetFd(out.fds[1]);
      std::thread first([] { global::Log->Info("first"); });
      // The thread is stuck in its write, so joining it here would hang.
      first.detach();
      std::this_thread::sleep_for(milliseconds(100));
      // Pending behind the blocked writer when the process ends.
      global::Log->Info("second");
      // Tells the parent that both lines have been handed in.
      [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
      tc.end();
      // Reached only if the ending returns or is delayed. Exit status 3 then fails either case
      // instead of leaving the child running.
      std::this_thread::sleep_for(seconds(10));
      std::_Exit(3);
    }
    ::close(ready[1]);
    // The parent's own copy of the write end would keep ReadAll from seeing the end after the
    // child is gone.
    out.CloseWriteEnd();
    // The pipe is read only once the child is on its way out.
    char byte;
    // Gives 0 instead of 1 if the child dies early, since the parent no longer holds the other
    // end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(milliseconds(50));
    const std::string read = ReadAll(out.fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (tc.signalled) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == tc.code) << tc.name;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == tc.code) << tc.name;
    }
    // The min keeps substr from throwing when less came back than was filled in; the searches
    // below then fail with a message.
    const std::string lines = read.substr(std::min(read.size(), out.filled));
    EXPECT_NE(lines.find(" : first\n"), std::string::npos) << tc.name << ": " << lines;
    EXPECT_NE(lines.find(" : second\n"), std::string::npos) << tc.name << ": " << lines;
  }
}

// Under steady logging from other threads, the caller who became the writer is
// relieved after a few batches instead of writing for as long as lines arrive.
TEST(Logger, WriterIsRelievedWhileOthersKeepLogging) {
  FullPipe out;
  ASSERT_GT(out.filled, 0u);
  mlog::Logger logger(out.fds[1]);
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> stop{false};
  std::thread first([&] {
    logger.Info("first");  // blocks on the full pipe, then writes what piles up
    firstReturned = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  std::vector<std::thread> others;
  for (int t = 0; t < 8; ++t) {
    others.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) logger.Info(fmt::format("other {} {}", t, n));
    });
  }
  // A reader slower than the others write, so lines are always pending.
  std::thread reader([&] {
    char buf[16384];
    while (::read(out.fds[0], buf, sizeof buf) > 0) std::this_thread::sleep_for(milliseconds(1));
  });
  const auto deadline = steady_clock::now() + seconds(8);
  // Polls with a limit instead of joining, so a writer that is not relieved gives a failed check
  // rather than a hang.
  while (!firstReturned && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(firstReturned) << "the first caller was still writing after 8 s";
  stop = true;
  // The reader is still draining the pipe here, so writes in progress can finish and these threads
  // can end.
  for (auto& th : others) th.join();
  first.join();
  // Lines may still be pending after the last caller has returned, and they need the write end
  // open.
  logger.Flush();
  out.CloseWriteEnd();
  reader.join();
}
