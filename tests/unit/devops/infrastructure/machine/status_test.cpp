/*
 * Checks the parsing of top headers and monitor lines, the cached loading of shell scripts, and
 * the probes that run them over SSH. The parser tests feed fixed text, or copies edited by small
 * helpers, and compare the resulting fields or failures. Where a failure must also be logged, the
 * general logger is pointed at a temporary file that is then searched. Script tests change into a
 * directory of their own, because scripts are looked up below the working directory unless the
 * configuration names another place. The probe tests build on that same setup and are skipped when
 * there is no test sshd.
 */
#include "devops/infrastructure/machine/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/config/config.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "test_host.h"

namespace machine {
namespace {

namespace fs = std::filesystem;

// Other tests cut this text or swap pieces of it by exact match, spacing included: "  95 total" is
// searched with its two leading spaces. Changing a figure or a blank here can break those cases.
const std::string kKibHeader =
    "top - 10:38:52 up 12 days, 19:10,  1 user,  load average: 0.00, 0.01, 0.05\n"
    "Tasks:  95 total,   1 running,  94 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  0.3 us,  0.2 sy,  0.0 ni, 99.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "KiB Mem :  1882012 total,   149772 free,   818008 used,   914232 buff/cache\n"
    "KiB Swap:  2097148 total,  2097148 free,        0 used.   847072 avail Mem \n";

// Debian 12's procps: MiB with fractions, lines padded with spaces, up under a day.
const std::string kMibHeader =
    "top - 05:24:17 up 13 min,  0 user,  load average: 0.96, 0.42, 0.18\n"
    "Tasks: 209 total,   5 running, 204 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s): 26.3 us, 10.5 sy,  0.0 ni, 63.2 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st \n"
    "MiB Mem :  24102.2 total,  21978.3 free,   1736.4 used,    659.6 buff/cache     \n"
    "MiB Swap:      0.0 total,      0.0 free,      0.0 used.  22365.8 avail Mem \n";

// The header with one piece of text replaced.
std::string with(std::string header, std::string_view from, std::string_view to) {
  // Only the first match is replaced, so the searched text has to be specific enough to hit the
  // intended place.
  const auto at = header.find(from);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a string. The guard on the next line then keeps replace from throwing on npos, and the
  // failed EXPECT shows that the case ran on an unedited header.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) header.replace(at, from.size(), to);
  return header;
}

// Captures what the general logger writes while it lives.
class LogCapture {
 public:
  // tmpfile gives a file that disappears once closed. The logger receives only its descriptor,
  // while this object keeps owning the stream.
  LogCapture() : file_(std::tmpfile()) { global::Log->SetFd(fileno(file_)); }
  ~LogCapture() {
    // The logger goes back to standard error before the file is closed; the other way round it
    // would hold a closed descriptor for a moment. It is set to 2 and not to its earlier value, so
    // captures must not be nested.
    global::Log->SetFd(2);
    std::fclose(file_);
  }
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      // pread takes its own offset and leaves the descriptor's position alone, so reading the text
      // halfway does not move the place where the next write lands.
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      // Zero means the end of the file and a negative value an error; both give what was read so
      // far.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
};

TEST(ParseTop, KibHeaderGivesEveryField) {
  auto top = ParseTop(kKibHeader);
  ASSERT_TRUE(top) << top.Failure().Text;
  EXPECT_EQ(top->Time, "10:38:52");
  // The up time spans two comma-separated pieces, "12 days" and " 19:10", which are joined without
  // the comma.
  EXPECT_EQ(top->Up, "12 days 19:10");
  EXPECT_EQ(top->NowUsers, 1);
  EXPECT_EQ(top->OneMinLoadavg, 0.0f);
  // Exact comparison works here because the parsed text and the literal round to the same float,
  // so no tolerance is needed.
  EXPECT_EQ(top->FiveMinLoadavg, 0.01f);
  EXPECT_EQ(top->FifteenMinLoadavg, 0.05f);
  EXPECT_EQ(top->TotalTask, 95);
  EXPECT_EQ(top->RunningTask, 1);
  EXPECT_EQ(top->SleepingTask, 94);
  EXPECT_EQ(top->StoppedTask, 0);
  EXPECT_EQ(top->ZombieTask, 0);
  EXPECT_EQ(top->CpuUs, 0.3f);
  EXPECT_EQ(top->CpuSy, 0.2f);
  EXPECT_EQ(top->CpuNi, 0.0f);
  EXPECT_EQ(top->CpuId, 99.5f);
  EXPECT_EQ(top->CpuWa, 0.0f);
  EXPECT_EQ(top->CpuHi, 0.0f);
  EXPECT_EQ(top->CpuSi, 0.0f);
  EXPECT_EQ(top->CpuSt, 0.0f);
  EXPECT_EQ(top->TotalMem, 1882012);
  EXPECT_EQ(top->FreeMem, 149772);
  EXPECT_EQ(top->UsedMem, 818008);
  EXPECT_EQ(top->CacheMem, 914232);
  EXPECT_EQ(top->TotalSwap, 2097148);
  EXPECT_EQ(top->FreeSwap, 2097148);
  EXPECT_EQ(top->UsedSwap, 0);
  // Available memory stands at the end of the swap line, not on the memory line.
  EXPECT_EQ(top->AvailMem, 847072);
}

TEST(ParseTop, MibHeaderIsReportedInKib) {
  auto top = ParseTop(kMibHeader);
  ASSERT_TRUE(top) << top.Failure().Text;
  EXPECT_EQ(top->Time, "05:24:17");
  EXPECT_EQ(top->Up, "13 min");
  EXPECT_EQ(top->NowUsers, 0);
  EXPECT_EQ(top->OneMinLoadavg, 0.96f);
  EXPECT_EQ(top->FifteenMinLoadavg, 0.18f);
  EXPECT_EQ(top->TotalTask, 209);
  EXPECT_EQ(top->SleepingTask, 204);
  EXPECT_EQ(top->CpuUs, 26.3f);
  EXPECT_EQ(top->CpuSt, 0.0f);
  EXPECT_EQ(top->TotalMem, 24680653);  // 24102.2 * 1024 = 24680652.8
  EXPECT_EQ(top->FreeMem, 22505779);   // 22505779.2
  EXPECT_EQ(top->UsedMem, 1778074);    // 1778073.6
  EXPECT_EQ(top->CacheMem, 675430);    // 675430.4
  EXPECT_EQ(top->TotalSwap, 0);
  EXPECT_EQ(top->FreeSwap, 0);
  EXPECT_EQ(top->UsedSwap, 0);
  EXPECT_EQ(top->AvailMem, 22902579);  // 22902579.2
}

// Time, up time and user count all come from the first line, so the cases vary only that one. The
// number of comma-separated pieces before the load averages differs with the up time: three from a
// day on, two below it.
TEST(ParseTop, UpTimeAndUsers) {
  struct Case {
    std::string firstLine;
    std::string time, up;
    std::int64_t users;
  } cases[] = {
      {"top - 10:38:52 up 12 days, 19:10,  2 users,  load average: 0.00, 0.01, 0.05", "10:38:52",
       "12 days 19:10", 2},
      // The second piece is kept as it is, its leading spaces included.
      {"top - 10:38:52 up 1 day,  3:05,  1 user,  load average: 0.00, 0.01, 0.05", "10:38:52",
       "1 day  3:05", 1},
      {"top - 10:38:52 up 3 days, 38 min,  1 user,  load average: 0.00, 0.01, 0.05", "10:38:52",
       "3 days 38 min", 1},
      // Up for less than a day: two pieces only.
      {"top - 07:00:01 up  1:23,  2 users,  load average: 0.00, 0.01, 0.05", "07:00:01", "1:23", 2},
      {"top - 07:00:01 up 7 min,  1 user,  load average: 0.00, 0.01, 0.05", "07:00:01", "7 min", 1},
      {"top - 07:00:01 up 7 min,  0 users,  load average: 0.00, 0.01, 0.05", "07:00:01", "7 min",
       0},
      // A user count that is not a number reads as 0.
      {"top - 07:00:01 up 7 min,  some users,  load average: 0.00, 0.01, 0.05", "07:00:01", "7 min",
       0},
  };
  // The remainder starts at the newline itself, so a case's first line can be put in front of it
  // as it is.
  const std::string rest = kKibHeader.substr(kKibHeader.find('\n'));
  for (const auto& c : cases) {
    auto top = ParseTop(c.firstLine + rest);
    // ASSERT guards the dereferences below, and it ends the whole test, so later cases do not run
    // once one fails to parse.
    ASSERT_TRUE(top) << c.firstLine << ": " << top.Failure().Text;
    EXPECT_EQ(top->Time, c.time) << c.firstLine;
    EXPECT_EQ(top->Up, c.up) << c.firstLine;
    EXPECT_EQ(top->NowUsers, c.users) << c.firstLine;
  }
}

TEST(ParseTop, LoadAveragesThatAreNoNumbersReadAsZero) {
  auto top = ParseTop(with(kKibHeader, "0.00, 0.01, 0.05", "x, 2.5, -"));
  ASSERT_TRUE(top) << top.Failure().Text;
  EXPECT_EQ(top->OneMinLoadavg, 0.0f);
  EXPECT_EQ(top->FiveMinLoadavg, 2.5f);
  EXPECT_EQ(top->FifteenMinLoadavg, 0.0f);
}

// The worked header with both memory lines in unit, every figure being value.
std::string memoryIn(const std::string& unit, const std::string& value) {
  const std::string v = "  " + value;
  // The first three lines are kept, being everything before "KiB Mem", and the last two are built
  // anew. As in the fixed headers, a full stop and not a comma follows "used" on the swap line.
  return kKibHeader.substr(0, kKibHeader.find("KiB Mem")) + unit + " Mem :" + v + " total," + v +
         " free," + v + " used," + v + " buff/cache\n" + unit + " Swap:" + v + " total," + v +
         " free," + v + " used. " + v + " avail Mem \n";
}

// One EiB is 2^50 KiB, so 8192 EiB would be 2^63, one more than a signed 64-bit integer holds, and
// 8191.999 EiB lies just below that limit. Its product ends in .376 and is rounded down to an odd
// number of 19 digits, which a double with its 53 bits cannot represent, so the scaling has to be
// exact and not done in floating point.
TEST(ParseTop, EveryUnitIsScaledToKib) {
  struct Case {
    std::string unit, value;
    std::int64_t kib;
  } cases[] = {
      {"KiB", "1882012", 1882012},
      {"KiB", "0.5", 1},  // halves round up
      {"KiB", "0.4", 0},
      {"KiB", "007", 7},
      {"MiB", "1.0", 1024},
      {"MiB", "0.0", 0},
      {"GiB", "23.5", 24641536},
      {"TiB", "2", 2147483648},
      {"PiB", "0.001", 1099511628},  // 1099511627.776
      {"EiB", "1.25", 1407374883553280},
      {"EiB", "8191.999", 9223370910954868965},
  };
  for (const auto& c : cases) {
    auto top = ParseTop(memoryIn(c.unit, c.value));
    ASSERT_TRUE(top) << c.unit << " " << c.value << ": " << top.Failure().Text;
    // The same value was written into all eight places, so both lines and their columns must go
    // through the same scaling.
    const std::int64_t got[] = {top->TotalMem,  top->FreeMem,  top->UsedMem,  top->CacheMem,
                                top->TotalSwap, top->FreeSwap, top->UsedSwap, top->AvailMem};
    for (auto kib : got) EXPECT_EQ(kib, c.kib) << c.unit << " " << c.value;
  }
}

// A header of the wrong shape is of kind Failed, with the reason in Text and an empty Cause. A
// figure that does not decode is reported differently, as the next test shows. The unit is checked
// on the memory line and on the swap line, and its case matters.
TEST(ParseTop, HeadersThatDoNotFitAreServerErrors) {
  struct Case {
    std::string name, header, cause;  // cause: the start of the failure's text
  } cases[] = {
      {"empty output", "", "top header does not fit: "},
      {"four lines", kKibHeader.substr(0, kKibHeader.rfind("KiB Swap")),
       "top header does not fit: "},
      {"cut inside a line", kKibHeader.substr(0, 200), "top header does not fit: "},
      {"unknown unit", with(kKibHeader, "KiB Mem :", "ZiB Mem :"),
       "top header: unknown memory unit \"ZiB\""},
      {"lower-case unit", with(kKibHeader, "KiB Swap:", "kib Swap:"),
       "top header: unknown memory unit \"kib\""},
      {"no up time", with(kKibHeader, "up 12 days", "for 12 days"),
       "top header: no up time in \"10:38:52 for 12 days, 19:10,  1 user\""},
      {"no user count", with(kKibHeader, "up 12 days, 19:10,  1 user", "up 12 days"),
       "top header: no user count in \"10:38:52 up 12 days\""},
      {"two load averages", with(kKibHeader, "0.00, 0.01, 0.05", "0.00, 0.01"),
       "top header: fewer than three load averages in \"0.00, 0.01\""},
  };
  for (const auto& c : cases) {
    auto top = ParseTop(c.header);
    ASSERT_FALSE(top) << c.name;
    EXPECT_EQ(top.Failure().Kind, utils::ErrorKind::Failed) << c.name;
    EXPECT_EQ(top.Failure().Cause, "") << c.name;
    // Only the beginning is compared, because what follows "top header does not fit: " is not
    // pinned down here.
    EXPECT_EQ(top.Failure().Text.substr(0, c.cause.size()), c.cause) << c.name;
  }
}

// These failures are of kind Invalid: Text stays the same short message, Cause holds the detail,
// and the log gets both joined by a colon. On the limits, 9007199254740992 MiB is 2^53 * 2^10 =
// 2^63 KiB, and 8192 EiB is 2^63 KiB as well, the first value that no longer fits. A number that
// ends in its point, such as "1.", is refused too.
TEST(ParseTop, FiguresThatDoNotDecodeAreBusinessErrors) {
  struct Case {
    std::string name, header, logged;
  } cases[] = {
      {"fractional task count", with(kKibHeader, "  95 total", "95.5 total"),
       R"(解析top出错: cannot parse 'TotalTask' as int: strconv.ParseInt: parsing "95.5": invalid syntax)"},
      {"letters for a task count", with(kKibHeader, "  95 total", "  xy total"),
       R"(解析top出错: cannot parse 'TotalTask' as int: strconv.ParseInt: parsing "xy": invalid syntax)"},
      {"letters for a CPU share", with(kKibHeader, " 99.5 id", " high id"),
       R"(解析top出错: cannot parse 'CpuId' as float: strconv.ParseFloat: parsing "high": invalid syntax)"},
      {"letters for memory", with(kKibHeader, "   149772 free", "   lots free"),
       R"(解析top出错: cannot parse 'FreeMem' as int: strconv.ParseInt: parsing "lots": invalid syntax)"},
      {"memory beyond 64 bits", with(kMibHeader, "24102.2 total", "9007199254740992.0 total"),
       "解析top出错: totalMem 9007199254740992.0 MiB does not fit 64 bits in KiB"},
      {"8192 EiB", memoryIn("EiB", "8192"),
       "解析top出错: totalMem 8192 EiB does not fit 64 bits in KiB"},
      {"a bare point", memoryIn("MiB", "1."),
       R"(as int: strconv.ParseInt: parsing "1.": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a message logged by one case from satisfying the next.
    LogCapture log;
    auto top = ParseTop(c.header);
    ASSERT_FALSE(top) << c.name;
    EXPECT_EQ(top.Failure().Kind, utils::ErrorKind::Invalid) << c.name;
    EXPECT_EQ(top.Failure().Text, "解析top出错") << c.name;
    // The search is for a part of the text, because the bare-point case lists only the end of its
    // message, without the field's name.
    EXPECT_NE(("解析top出错: " + top.Failure().Cause).find(c.logged), std::string::npos) << c.name;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.name << "\n" << log.Text();
  }
}

// The percent signs are dropped, the load text is kept as written, and the second line is ignored.
// The machine id comes from the argument, not from the output, and Id stays 0.
TEST(ParseMonitorInfo, ReadsTheFirstLine) {
  // Taken before the call, so that it is a lower bound for the sample's creation time.
  const auto before = utils::DateTime::Now(false).UnixMicros;
  auto m = ParseMonitorInfo("cpuRate:12.5%,memRate:40%,sysLoad:0.10 0.20 0.30\nmore\n", 7);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Id, 0u);
  EXPECT_EQ(m->MachineId, 7u);
  EXPECT_EQ(m->CpuRate, 12.5f);
  EXPECT_EQ(m->MemRate, 40.0f);
  EXPECT_EQ(m->SysLoad, "0.10 0.20 0.30");
  EXPECT_GE(m->CreateTime.UnixMicros, before);
}

// Bad output yields no sample and no failure to inspect, so the log is the only trace of the
// reason. The last case has all three values but no newline at its end: a line counts only once it
// is terminated.
TEST(ParseMonitorInfo, OutputThatDoesNotDecodeGivesNone) {
  struct Case {
    std::string output, logged;
  } cases[] = {
      {"cpuRate:high%,memRate:40%,sysLoad:1\n",
       R"(解析machine monitor: cannot parse 'CpuRate' as float: strconv.ParseFloat: parsing "high": invalid syntax)"},
      {"cpuRate:12.5%,sysLoad:1\n", "解析machine monitor: "},
      {"cpuRate:12.5%,memRate:40%,sysLoad:1", "解析machine monitor: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(ParseMonitorInfo(c.output, 1)) << c.output;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.output << "\n" << log.Text();
  }
}

// Runs the test in a fresh working directory holding machine/shell/.
class ShellDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so the old one is remembered and
    // restored for the tests that follow.
    old_ = fs::current_path();
    dir_ = testing::FreshDir("shell");
    // This also creates dir_ itself, since FreshDir only returns a path that does not exist yet.
    fs::create_directories(dir_ / "machine" / "shell");
    fs::current_path(dir_);
  }
  // The framework calls this after a failed assertion or a skip too, so the directory is restored
  // in those cases as well.
  void TearDown() override { fs::current_path(old_); }

  void Write(const std::string& name, const std::string& text) {
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // next line of a test reads it.
    std::ofstream(dir_ / "machine" / "shell" / (name + ".sh"), std::ios::trunc) << text;
  }
  void Remove(const std::string& name) { fs::remove(dir_ / "machine" / "shell" / (name + ".sh")); }

  fs::path old_, dir_;
};

// Names are unique per test: the cache lives as long as the process.
TEST_F(ShellDir, FileIsReadOnceThenCached) {
  Write("cached_once", "echo one\n");
  auto first = getShellContent("cached_once");
  ASSERT_TRUE(first) << first.Failure().Text;
  EXPECT_EQ(*first, "echo one\n");
  // First the file changes, then it goes away. The old text is expected both times, so the later
  // calls cannot have depended on the disk.
  Write("cached_once", "echo two\n");
  EXPECT_EQ(*getShellContent("cached_once"), "echo one\n");
  Remove("cached_once");
  auto gone = getShellContent("cached_once");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "echo one\n");
}

// An empty file is a success with empty text, but that text does not count as cached. A script
// filled in later is therefore picked up without a restart.
TEST_F(ShellDir, EmptyFileIsReadAgain) {
  Write("empty_first", "");
  auto first = getShellContent("empty_first");
  ASSERT_TRUE(first) << first.Failure().Text;
  EXPECT_EQ(*first, "");
  Write("empty_first", "uptime\n");
  EXPECT_EQ(*getShellContent("empty_first"), "uptime\n");
}

TEST_F(ShellDir, ConcurrentFirstUsesAllGetTheText) {
  Write("concurrent_first", "df -h\n");
  // The vector has its full size before the threads start, so the references stay valid, and each
  // thread writes only its own element, which needs no lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g] {
      auto text = getShellContent("concurrent_first");
      // A failure is stored as text, so the comparison after the joins reports it from the main
      // thread.
      g = text ? *text : "failed: " + text.Failure().Text;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "df -h\n");
}

TEST_F(ShellDir, UnreadableFileIsABusinessError) {
  // A directory can be opened for reading but not read, so this name gets past the open and fails
  // in the read. Together with the missing file it covers both steps, which the messages tell
  // apart.
  fs::create_directories(dir_ / "machine" / "shell" / "a_dir.sh");
  struct Case {
    std::string name, logged;
  } cases[] = {
      {"missing_one",
       "获取shell文件失败: open ./machine/shell/missing_one.sh: No such file or directory"},
      {"a_dir", "获取shell文件失败: read ./machine/shell/a_dir.sh: Is a directory"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto text = getShellContent(c.name);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.Failure().Text, "获取shell文件失败");
    EXPECT_EQ("获取shell文件失败: " + text.Failure().Cause, c.logged);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
}

// With `server.shell-dir` set, scripts come from there whatever the working directory.
TEST_F(ShellDir, ConfiguredDirectoryIsUsed) {
  const fs::path elsewhere = testing::FreshDir("shell-elsewhere");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "configured_dir.sh") << "echo configured\n";
  // The same name exists in both places with different text, so the result shows which of the two
  // was read.
  Write("configured_dir", "echo from the working directory\n");
  // The configuration is global. It is put back straight after each call, before an assertion can
  // leave the test and hand the changed one to others.
  auto saved = global::Config;
  struct Case {
    std::string dir, name, want, logged;
  } cases[] = {
      {elsewhere.string(), "configured_dir", "echo configured\n", ""},
      {elsewhere.string() + "/", "configured_missing", "",
       "获取shell文件失败: open " + elsewhere.string() + "/configured_missing.sh"},
  };
  for (const auto& c : cases) {
    auto conf = std::make_shared<config::Config>();
    conf->Server = std::make_shared<config::Server>();
    conf->Server->ShellDir = c.dir;
    global::Config = conf;
    LogCapture log;
    auto text = getShellContent(c.name);
    global::Config = saved;
    if (c.logged.empty()) {
      ASSERT_TRUE(text) << text.Failure().Text;
      EXPECT_EQ(*text, c.want);
    } else {
      ASSERT_FALSE(text);
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

// The probes against the test sshd, which runs on this machine.
class ProbeHost : public ShellDir {
 protected:
  void SetUp() override {
    // The base must run first: it creates dir_, where the known-hosts file goes. After a skip the
    // test body does not run.
    ShellDir::SetUp();
    auto host = testing::TestHost();
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    info_ = std::make_shared<Info>(*host);
    // This replaces the id that TestHost sets, so that the monitor test can tell that the sample's
    // MachineId comes from this connection.
    info_->Id = 42;
    auto keys = std::make_shared<KnownHosts>(dir_ / "known_hosts");
    auto cli = Cli::Connect(info_, keys);
    ASSERT_TRUE(cli) << cli.Failure().Text;
    cli_ = *cli;
  }

  // The shipped example script of that name.
  void UseShipped(const std::string& name) {
    // Five levels up from this source file's directory is the root of the tree. The base has
    // already changed the working directory, so __FILE__ must be an absolute path for this to
    // resolve.
    const fs::path repo = fs::path(__FILE__).parent_path() / "../../../../..";
    std::ifstream in(repo / "machine" / "shell" / (name + ".sh"));
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened also gives empty text, so this one check covers both cases. It
    // returns only from this helper, not from the test that calls it.
    ASSERT_FALSE(text.str().empty()) << name;
    Write(name, text.str());
  }

  static std::int64_t memTotalKib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    // Takes the name and the number of a line, then skips the unit up to the newline. If the name
    // is never found the result is 0, which the caller rejects.
    while (in >> key >> kib) {
      if (key == "MemTotal:") return kib;
      in.ignore(1 << 10, '\n');
    }
    return 0;
  }

  std::shared_ptr<Info> info_;
  std::shared_ptr<Cli> cli_;
};

TEST_F(ProbeHost, TopMatchesThisMachine) {
  auto top = GetTop(*cli_);
  ASSERT_TRUE(top) << top.Failure().Text;
  const auto want = memTotalKib();
  ASSERT_GT(want, 0);
  // The sshd runs on this machine, so the local figure is the reference. The one percent leaves
  // room for rounding: a MiB figure with one decimal can be off by about 51 KiB.
  EXPECT_NEAR(static_cast<double>(top->TotalMem), static_cast<double>(want), want * 0.01);
  EXPECT_GT(top->TotalTask, 0);
  EXPECT_FALSE(top->Time.empty());
  EXPECT_FALSE(top->Up.empty());
}

TEST_F(ProbeHost, MonitorScriptGivesASample) {
  UseShipped("monitor");
  auto m = GetMonitorInfo(*cli_);
  ASSERT_TRUE(m) << m.Failure().Text;
  // There are two layers: the outer result tells whether the probe ran, the inner optional whether
  // its output decoded. That is why the sample is dereferenced twice.
  ASSERT_TRUE(m->has_value());
  const auto& sample = **m;
  EXPECT_EQ(sample.MachineId, 42u);
  EXPECT_GE(sample.CpuRate, 0.0f);
  EXPECT_LE(sample.CpuRate, 100.0f);
  EXPECT_GT(sample.MemRate, 0.0f);
  EXPECT_LE(sample.MemRate, 100.0f);
  // Two spaces mean three load averages, as in "0.10 0.20 0.30".
  EXPECT_EQ(std::count(sample.SysLoad.begin(), sample.SysLoad.end(), ' '), 2) << sample.SysLoad;
}

TEST_F(ProbeHost, ScriptsAndVersion) {
  Write("system_info", "echo system; uname -s\n");
  // A failed run gives its error alone, whatever the name asked for.
  Write("sys_info", "echo partial; exit 4\n");
  auto info = GetSystemInfo(*cli_);
  ASSERT_TRUE(info) << info.Failure().Text;
  EXPECT_EQ(*info, "system\nLinux\n");
  // Status 4 comes from the sys_info script above. The middle name carries quotes and an exit 0 of
  // its own, and expecting 4 for it too shows that the name does not alter how the command ends.
  for (std::string_view name : {"sshd", "'; exit 0; '", ""}) {
    auto ps = GetProcessByName(*cli_, name);
    ASSERT_FALSE(ps) << name;
    EXPECT_EQ(ps.Failure().Kind, utils::ErrorKind::Failed);
    EXPECT_EQ(ps.Failure().Cause, "");
    EXPECT_EQ(ps.Failure().Text, "Process exited with status 4") << name;
  }
  // The outcome depends on this file, and looking locally is enough because the sshd shares the
  // host. The checks above have already run by the time of a skip.
  if (fs::exists("/etc/redhat-release")) GTEST_SKIP() << "this host has a redhat-release";
  auto version = GetSystemVersion(*cli_);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.Failure().Kind, utils::ErrorKind::Failed);
  EXPECT_EQ(version.Failure().Cause, "");
  EXPECT_EQ(version.Failure().Text, "Process exited with status 1");
}

}  // namespace
}  // namespace machine
