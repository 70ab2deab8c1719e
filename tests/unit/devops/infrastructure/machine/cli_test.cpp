/*
 * Tests the SSH client, mostly against a real sshd named by the test environment; without one, the
 * CliTest cases are skipped. Judging an exit and wording the truncation note need no host. The
 * rest connects a Cli and uses it in two ways: Run waits for one command and returns its output,
 * and GetSession opens a shell whose output arrives through handlers on another thread. The last
 * tests open more sessions than one connection allows and watch when further connections are
 * dialled.
 */
#include "devops/infrastructure/machine/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_host.h"

namespace machine {
namespace {

// An empty text stands for success, where ExitError returns no error.
struct ExitCase {
  ExitReport report;
  std::optional<std::string> text;
};

// A status from the host is used as it stands, even beside a signal. With a signal alone the
// status is 128 plus its number: KILL is 9 and gives 137, SEGV is 11 and gives 139, while USR1
// gets no number added and stays at 128. With neither, the wait itself is reported as failed. A
// reason is appended only when there is one.
TEST(ExitErrorTest, JudgesEveryOutcome) {
  const ExitCase cases[] = {
      {{0, "", "", false}, std::nullopt},
      {{1, "", "", false}, "Process exited with status 1"},
      {{2, "TERM", "", false}, "Process exited with status 2 from signal TERM"},
      {{3, "", "bye", false}, "Process exited with status 3. Reason was: bye"},
      {{std::nullopt, "KILL", "", false}, "Process exited with status 137 from signal KILL"},
      {{std::nullopt, "SEGV", "core", false},
       "Process exited with status 139 from signal SEGV. Reason was: core"},
      {{std::nullopt, "USR1", "", false}, "Process exited with status 128 from signal USR1"},
      {{std::nullopt, "", "", false},
       "wait: remote command exited without exit status or exit signal"},
      {{std::nullopt, "", "", true},
       "wait: remote command exited without exit status or exit signal"},
  };
  for (const auto& c : cases) {
    auto err = ExitError(c.report);
    if (!c.text) {
      EXPECT_FALSE(err);
    } else {
      // Fatal, because the next line reads through err.
      ASSERT_TRUE(err) << *c.text;
      EXPECT_EQ(err->Text, *c.text);
    }
  }
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing::TestHost();
    // The skip returns from SetUp and keeps the test body from running, so the tests can use cli_
    // without checking it.
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    info_ = std::make_shared<Info>(*host);
    keys_ = std::make_shared<KnownHosts>(testing::FreshDir("cli") / "known_hosts");
    auto cli = Cli::Connect(info_, keys_);
    ASSERT_TRUE(cli) << cli.Failure().Text;
    cli_ = *cli;
  }

  // Tests that need other login details copy this and change the copy, because the connected
  // client was given the same object.
  std::shared_ptr<Info> info_;
  std::shared_ptr<KnownHosts> keys_;
  std::shared_ptr<Cli> cli_;
};

TEST_F(CliTest, RunReturnsCombinedOutputInArrivalOrder) {
  // Standard output and error travel as separate streams. The pauses keep the three writes apart,
  // so their order on arrival is settled.
  auto out = cli_->Run("echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "one\ntwo\nthree\n");
}

TEST_F(CliTest, RunGivesTheCommandAnEmptyInput) {
  // cat ends only when its input does; if the input were left open, this run would hang instead of
  // printing "end".
  auto out = cli_->Run("cat; echo end");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "end\n");
}

// What was printed before the failure is not part of the error. The second command kills its own
// shell, so the host reports a signal and the status becomes 128 + 9 = 137; 127 is the shell's own
// answer to an unknown command.
TEST_F(CliTest, FailedCommandsReturnTheErrorAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo printed; exit 3", "Process exited with status 3"},
      {"echo printed; kill -KILL $$", "Process exited with status 137 from signal KILL"},
      {"no-such-command-here", "Process exited with status 127"},
  };
  for (auto [cmd, text] : cases) {
    auto out = cli_->Run(cmd);
    ASSERT_FALSE(out) << cmd;
    EXPECT_EQ(out.Failure().Text, text) << cmd;
  }
}

TEST(TruncationNoteTest, NamesTheBoundInMiB) {
  // Fractions are kept short: 3 << 19 bytes are 1.5 MiB, and 1 << 10 bytes are 1/1024 MiB, shown
  // as 0.001.
  const std::pair<size_t, const char*> cases[] = {
      {16u << 20, "…(输出超过16 MiB，已截断)"},
      {1u << 20, "…(输出超过1 MiB，已截断)"},
      {3u << 19, "…(输出超过1.5 MiB，已截断)"},
      {1u << 10, "…(输出超过0.001 MiB，已截断)"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(TruncationNote(bytes), text) << bytes;
}

TEST_F(CliTest, RunKeepsAtMostTheBoundAndSaysSo) {
  // The note goes on a line of its own. The case of 999 letters has a line break as its 1000th
  // byte, so the kept text already ends a line and no second break is added.
  const std::string note = "\n" + TruncationNote(1000);
  struct Case {
    const char* cmd;
    std::string want;
  } cases[] = {
      {"head -c 5000 /dev/zero | tr '\\0' a", std::string(1000, 'a') + note},
      {"head -c 1000 /dev/zero | tr '\\0' a", std::string(1000, 'a')},
      {"head -c 999 /dev/zero | tr '\\0' a; echo; echo more",
       std::string(999, 'a') + "\n" + TruncationNote(1000)},
      // Never half a character: 998 ASCII bytes, then a three-byte one that does not fit.
      {"head -c 998 /dev/zero | tr '\\0' a; printf '\\344\\275\\240\\n'",
       std::string(998, 'a') + note},
      // Far beyond the bound: read to the end, exit status kept.
      {"head -c 50000000 /dev/zero", std::string(1000, '\0') + note},
  };
  for (const auto& c : cases) {
    // Exactly 1000 bytes come back without a note; the note appears only when something was cut.
    auto out = cli_->Run(c.cmd, {.MaxOutputBytes = 1000, .Abandoned = {}});
    ASSERT_TRUE(out) << c.cmd << ": " << out.Failure().Text;
    EXPECT_EQ(*out, c.want) << c.cmd;
  }
  auto failed =
      cli_->Run("head -c 5000 /dev/zero; exit 3", {.MaxOutputBytes = 1000, .Abandoned = {}});
  ASSERT_FALSE(failed);
  // A failed command gives its error even when its output was cut, and the error carries no
  // truncation note.
  EXPECT_EQ(failed.Failure().Text, "Process exited with status 3");
}

TEST_F(CliTest, AbandonedRunHangsUpTheCommand) {
  // The process id keeps runs of this test on the same account apart.
  const std::string marker = "cli-abandoned-" + std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> gone{false};
  // Run blocks the test's own thread, so a second one has to raise the flag while the command is
  // under way.
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gone = true;
  });
  // The odd duration makes this sleep easy to find by its command line. The file is touched only
  // if the shell lives past the sleep, so its absence shows that the rest of the line did not run.
  auto out = cli_->Run("sleep 30.4242; touch ~/" + marker,
                       {.MaxOutputBytes = 0, .Abandoned = [&] { return gone.load(); }});
  leave.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.Failure().Text, "ssh: the run was abandoned");
  // Far below the 30 seconds of the sleep, so the run cannot simply have waited for the command to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The bracket keeps pgrep from finding its own command line.
  EXPECT_TRUE(testing::Eventually([&] {
    // pgrep fails when it finds nothing, and the echo turns that into output that can be compared.
    // The process may take a moment to go, hence the repeated tries.
    auto left = cli_->Run("pgrep -u \"$(id -u)\" -f '[s]leep 30.4242' || echo none");
    return left && *left == "none\n";
  }));
  auto marked = cli_->Run("test -e ~/" + marker + " && echo yes || echo no");
  ASSERT_TRUE(marked) << marked.Failure().Text;
  EXPECT_EQ(*marked, "no\n");
}

TEST_F(CliTest, WrongPasswordIsRefused) {
  auto bad = std::make_shared<Info>(*info_);
  bad->Password = "wrong-password";
  auto cli = Cli::Connect(bad, keys_);
  ASSERT_FALSE(cli);
  auto want = "ssh: unable to authenticate as " + info_->Username + " on " + info_->Ip + ":" +
              std::to_string(info_->Port) + " with the password";
  // Only the start is compared, as more detail may follow it.
  EXPECT_EQ(cli.Failure().Text.substr(0, want.size()), want) << cli.Failure().Text;
}

TEST_F(CliTest, NothingListeningFailsTheDial) {
  auto none = std::make_shared<Info>(*info_);
  none->Port = 1;  // privileged and unused on the test machine
  auto cli = Cli::Connect(none, keys_);
  ASSERT_FALSE(cli);
  // rfind with position 0 matches only at the start; what follows the address is the system's own
  // wording.
  EXPECT_EQ(cli.Failure().Text.rfind("dial tcp " + info_->Ip + ":1: ", 0), 0u)
      << cli.Failure().Text;
}

// Output of one shell, collected from the I/O thread.
struct Screen {
  // Guards text and end, which the handlers write on the I/O thread while the test's thread reads
  // them.
  std::mutex mu;
  std::string text;
  // Two levels: the outer optional tells whether the shell has ended, the inner one whether it
  // ended with an error.
  std::optional<utils::Err> end;

  // The handlers hold the address of this object, so it must stay in place and outlive the session
  // that calls them.
  ShellHandlers Handlers() {
    return {[this](std::string_view d) {
              std::lock_guard lock(mu);
              text.append(d);
            },
            [this](utils::Err e) {
              std::lock_guard lock(mu);
              end = std::move(e);
            },
            {}};
  }
  bool Has(const std::string& s) {
    std::lock_guard lock(mu);
    return text.find(s) != std::string::npos;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return text.size();
  }
};

TEST_F(CliTest, ShellRunsTypedCommandsAndReportsItsExit) {
  Screen screen;
  auto s = cli_->GetSession({"xterm", 80, 24}, screen.Handlers());
  ASSERT_TRUE(s) << s.Failure().Text;
  // The terminal echoes what is typed. Having the shell do the sum means that "marker-42" can come
  // only from the command's output, not from the echo.
  ASSERT_FALSE((*s)->Write("echo marker-$((40+2)); tty\r"));
  EXPECT_TRUE(testing::Eventually([&] { return screen.Has("marker-42"); })) << screen.text;
  EXPECT_TRUE(testing::Eventually([&] { return screen.Has("/dev/pts/"); })) << screen.text;

  ASSERT_FALSE((*s)->Resize(120, 30));
  ASSERT_FALSE((*s)->Write("stty size\r"));
  // Resize takes columns then rows, while stty prints rows first, so 120 by 30 reads "30 120".
  EXPECT_TRUE(testing::Eventually([&] { return screen.Has("30 120"); })) << screen.text;

  ASSERT_FALSE((*s)->Write("exit 3\r"));
  auto err = (*s)->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "Process exited with status 3");
  // Wait can return before the end handler has run on the I/O thread, so the handler's record is
  // polled for.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(screen.mu);
    return screen.end.has_value();
  }));
  ASSERT_TRUE(*screen.end);
  EXPECT_EQ((*screen.end)->Text, "Process exited with status 3");
  // The shell is gone: its input refuses further bytes.
  EXPECT_TRUE((*s)->Write("ls\r"));
}

TEST_F(CliTest, PausedShellHoldsTheHostBackAndLosesNothing) {
  Screen screen;
  auto s = cli_->GetSession({"xterm", 80, 24}, screen.Handlers());
  ASSERT_TRUE(s) << s.Failure().Text;
  // Turning the echo off keeps the typed command, which contains the letter a, out of the text
  // that is counted later.
  ASSERT_FALSE((*s)->Write("stty -echo; echo ready-$((1+1))\r"));
  ASSERT_TRUE(testing::Eventually([&] { return screen.Has("ready-2"); }));
  (*s)->Pause();
  // Taken after the pause, so that growth from here on means that output got through.
  size_t before = screen.Size();
  // 8 MiB, more than the channel window lets the host send without being read.
  constexpr size_t kBytes = 8 << 20;
  ASSERT_FALSE((*s)->Write("head -c " + std::to_string(kBytes) +
                           " /dev/zero | tr '\\0' a; echo done-$((2+3))\r"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(screen.Size(), before);
  // Still running on the host: it cannot write past the channel window.
  auto ps = cli_->Run("pgrep -u \"$(id -u)\" -x head || true");
  ASSERT_TRUE(ps) << ps.Failure().Text;
  EXPECT_FALSE(ps->empty());

  (*s)->Resume();
  ASSERT_TRUE(testing::Eventually([&] { return screen.Has("done-5"); }, std::chrono::seconds(30)));
  std::lock_guard lock(screen.mu);
  // The screen must have gained exactly 8 MiB of the letter a. Those from before the pause, such
  // as the one in "ready-2", are added to the expected side.
  EXPECT_EQ(std::count(screen.text.begin(), screen.text.end(), 'a'),
            static_cast<long>(kBytes) +
                std::count(screen.text.begin(), screen.text.begin() + before, 'a'));
}

TEST_F(CliTest, TwelveShellsOnAHostAllowingTenSessionsAreAllServed) {
  constexpr int kShells = 12;
  // Screens are held by pointer because their handlers keep the address, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<Screen>> screens;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < kShells; ++i) {
    screens.push_back(std::make_unique<Screen>());
    auto s = cli_->GetSession({}, screens.back()->Handlers());
    ASSERT_TRUE(s) << i << ": " << s.Failure().Text;
    sessions.push_back(*s);
  }
  // Ten sessions fit on one connection, so twelve open shells need at least one more.
  EXPECT_GE(cli_->ConnectionCount(), 2u);
  for (int i = 0; i < kShells; ++i) {
    // All shells are written to before any answer is awaited, which shows that they are alive
    // together.
    ASSERT_FALSE(sessions[i]->Write("echo shell-$((1000+" + std::to_string(i) + "))\r"));
  }
  for (int i = 0; i < kShells; ++i) {
    auto want = "shell-" + std::to_string(1000 + i);
    EXPECT_TRUE(testing::Eventually([&] { return screens[i]->Has(want); })) << want;
  }
  // Commands still find room while every shell stays open.
  auto out = cli_->Run("echo still");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "still\n");
  for (auto& s : sessions) s->Close();
}

TEST_F(CliTest, ClosedSessionsFreeTheirSlots) {
  // More sequential commands than the host allows at once on one connection.
  for (int i = 0; i < 25; ++i) {
    auto out = cli_->Run("echo " + std::to_string(i));
    ASSERT_TRUE(out) << i << ": " << out.Failure().Text;
    ASSERT_EQ(*out, std::to_string(i) + "\n");
  }
  // Finished commands give their slot back, so 25 in a row fit on the first connection; a leaked
  // slot would force a second one after ten.
  EXPECT_EQ(cli_->ConnectionCount(), 1u);
}

TEST_F(CliTest, SimultaneousOpensNeverDialPastTheCap) {
  // One further connection allowed: the primary and it take ten shells each.
  auto made = Cli::Connect(info_, keys_, {.MaxExtraConnections = 1});
  ASSERT_TRUE(made) << made.Failure().Text;
  auto cli = *made;
  std::vector<std::unique_ptr<Screen>> screens;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 10; ++i) {
    screens.push_back(std::make_unique<Screen>());
    auto s = cli->GetSession({}, screens.back()->Handlers());
    ASSERT_TRUE(s) << i << ": " << s.Failure().Text;
    sessions.push_back(*s);
  }
  // The first connection is now full but nothing further has been dialled, so the threads below
  // all find it without room.
  ASSERT_EQ(cli->ConnectionCount(), 1u);

  constexpr int kAtOnce = 12;
  std::vector<std::unique_ptr<Screen>> more(kAtOnce);
  // Starts with a placeholder error in each place. Each thread writes only its own element, so no
  // lock is needed.
  std::vector<utils::Result<std::shared_ptr<Session>>> opened(kAtOnce, utils::Error{"not run"});
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kAtOnce; ++i) {
    more[i] = std::make_unique<Screen>();
    threads.emplace_back([&, i] {
      // A simple barrier: no thread goes on until all twelve have arrived, which makes the opens
      // collide as closely as possible.
      ++ready;
      while (ready < kAtOnce) std::this_thread::yield();
      opened[i] = cli->GetSession({}, more[i]->Handlers());
    });
  }
  // The results may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  int served = 0;
  for (auto& r : opened) {
    if (r) {
      ++served;
      sessions.push_back(*r);
    }
  }
  EXPECT_EQ(cli->ConnectionCount(), 2u);
  // Two connections of ten slots hold 20 shells. Ten were open before, so ten of the twelve
  // requests succeed and two are refused instead of dialling a third connection.
  EXPECT_EQ(served, 10);
  for (auto& s : sessions) s->Close();
}

}  // namespace
}  // namespace machine
