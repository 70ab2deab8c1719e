#include "devops/infrastructure/machine/ssh_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/known_hosts.h"
#include "test_host.h"

namespace machine {
namespace {

// Threads of this process named like the connections' I/O threads.
std::set<std::string> IoThreads() {
  std::set<std::string> out;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ssh-io") out.insert(task.path().filename().string());
  }
  return out;
}

// How often the thread has been switched out: once per wake-up of an idle loop.
long Switches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::strlen(key)));
    }
  }
  return total;
}

class SshLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing::TestHost();
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    host_ = *host;
    keys_ = std::make_shared<KnownHosts>(testing::FreshDir("loop") / "known_hosts");
  }

  Endpoint Ep(std::chrono::seconds keepalive) const {
    return {host_.Ip, host_.Port, host_.Username, host_.Password, std::chrono::seconds(5),
            keepalive};
  }

  // Dials and returns the connection with the id of its I/O thread.
  std::pair<std::shared_ptr<Conn>, std::string> DialWithThread(std::chrono::seconds keepalive) {
    auto before = IoThreads();
    auto conn = Conn::Dial(Ep(keepalive), *keys_);
    EXPECT_TRUE(conn) << conn.Failure().Text;
    if (!conn) return {};
    std::string tid;
    testing::Eventually([&] {
      for (auto& t : IoThreads()) {
        if (!before.count(t)) tid = t;
      }
      return !tid.empty();
    });
    EXPECT_FALSE(tid.empty());
    return {*conn, tid};
  }

  Info host_;
  std::shared_ptr<KnownHosts> keys_;
};

TEST_F(SshLoopTest, AnIdleConnectionDoesNotWakeUp) {
  auto [conn, tid] = DialWithThread(std::chrono::seconds(60));
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the login's last packets
  long before = Switches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_LE(Switches(tid) - before, 1);
  EXPECT_TRUE(conn->Alive());
}

TEST_F(SshLoopTest, AnsweredProbesKeepTheConnection) {
  auto [conn, tid] = DialWithThread(std::chrono::seconds(1));
  ASSERT_TRUE(conn);
  long before = Switches(tid);
  // Longer than the misses allowed: the answers must be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kKeepaliveMisses + 1500));
  EXPECT_TRUE(conn->Alive());
  long woke = Switches(tid) - before;
  EXPECT_GE(woke, kKeepaliveMisses);  // probes went out and their answers came back
  EXPECT_LE(woke, 40);
}

TEST_F(SshLoopTest, AFrozenHostIsGivenUpWithinTheKeepaliveBound) {
  auto info = std::make_shared<Info>(host_);
  CliOptions options;
  options.Keepalive = std::chrono::seconds(1);
  std::promise<void> dead;
  auto cli = Cli::Connect(info, keys_, options, [&](Cli*) { dead.set_value(); });
  ASSERT_TRUE(cli) << cli.Failure().Text;
  // The server process of this connection is the parent of its commands.
  auto ppid = (*cli)->Run("echo $PPID");
  ASSERT_TRUE(ppid) << ppid.Failure().Text;
  const pid_t server = std::stoi(*ppid);

  auto running = std::async(std::launch::async, [&] { return (*cli)->Run("sleep 8"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto frozen = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] { return (*cli)->Run("true"); });
  // Declared last, so a failed check below thaws the host before the calls are joined.
  struct Thaw {
    pid_t pid;
    ~Thaw() { ::kill(pid, SIGCONT); }
  } thaw{server};

  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Failure().Text, "wait: remote command exited without exit status or exit signal");
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.Failure().Text, "ssh: connection lost: no answer to keep-alive for 3 s");
  const double took = testing::SecondsSince(frozen);
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 5.5);
  EXPECT_EQ(dead.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_FALSE((*cli)->Alive());
}

}  // namespace
}  // namespace machine
