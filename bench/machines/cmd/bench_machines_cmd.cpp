// Command latency on a cached connection: sequential and concurrent Run("true") through
// the host registry against OpenSSH's multiplexed exec (ControlMaster) of `true` on the
// same sshd, and prints ours / openssh.
// Usage: bench_machines_cmd <env.json> [sequential runs] [runs per concurrent worker]
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devops/infrastructure/machine/registry.h"

// Measures how long a trivial remote command takes through the machine registry and through
// multiplexed OpenSSH, then prints the ratios. main opens both sides before any timing starts, so
// the samples hold command latency and not login. OpenSsh wraps the external client: Start brings
// up the masters, Run sends a command through one of their sockets, and Stop must come last, while
// the socket directory still exists. Sequential and Concurrent take either side as a callable that
// returns success, and a failed run ends the program instead of entering the figures.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWorkers = 16;
// OpenSSH refuses more than MaxSessions (10) channels per connection, so its workers
// share two masters, as our client spreads over further connections.
constexpr int kMasters = 2;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the vector by value, so sorting leaves the caller's samples in order. v must not be empty.
// For an even count it returns the upper of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3,
// 4 and index 2 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "bench_machines_cmd: {}\n", why);
  std::exit(1);
}

struct OpenSsh {
  machine::Info host;
  fs::path dir;

  // The path is what ties Start, Run and Stop to the same master: mux0 for master 0, mux1 for
  // master 1.
  std::string Socket(int master) const { return (dir / fmt::format("mux{}", master)).string(); }

  // The order matters to the callers: the program name is first, so they insert options at begin()
  // + 1, and the destination is last, so Run can append the remote command after it.
  std::vector<std::string> Base(int master) const {
    return {"ssh",
            "-o",
            "ControlPath=" + Socket(master),
            "-o",
            "UserKnownHostsFile=" + (dir / "known_hosts").string(),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "PubkeyAuthentication=no",
            "-o",
            "LogLevel=ERROR",
            "-p",
            std::to_string(host.Port),
            host.Username + "@" + host.Ip};
  }

  // Runs a program to its end and returns its exit code, or -1 when it could not be started or was
  // ended by a signal. args is a copy because argv needs writable char pointers, which stay valid
  // while the strings are untouched.
  static int Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Process ids of the sshpass parents, added by Start and reaped by Stop.
  std::vector<pid_t> masters;

  // The masters stay in the foreground of their sshpass: with -f the backgrounded ssh
  // would lose sshpass's terminal and die.
  void Start() {
    ::setenv("SSHPASS", host.Password.c_str(), 1);
    for (int m = 0; m < kMasters; ++m) {
      auto args = Base(m);
      // Options go in before the sshpass prefix, while begin() + 1 still means "just after ssh".
      // The result starts sshpass -e ssh -o ControlMaster=yes -N; -N keeps the connection open
      // without a remote command.
      args.insert(args.begin() + 1, {"-o", "ControlMaster=yes", "-N"});
      args.insert(args.begin(), {"sshpass", "-e"});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      // Not done through Spawn, which would wait for a process that is meant to keep running.
      if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        Die("cannot start sshpass");
      }
      masters.push_back(pid);
      bool up = false;
      // Polls until the master answers on its socket. The sleeps add up to at most 200 x 50 ms =
      // 10 s, plus the time the checks themselves take.
      for (int i = 0; i < 200 && !up; ++i) {
        auto check = Base(m);
        check.insert(check.begin() + 1, {"-O", "check"});
        up = Spawn(check) == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up) Die("the OpenSSH master connection did not come up");
    }
  }
  // Asks every master to exit before waiting for any. Without the request waitpid would block,
  // since the masters run until told to stop.
  void Stop() {
    for (int m = 0; m < kMasters; ++m) {
      auto args = Base(m);
      args.insert(args.begin() + 1, {"-O", "exit"});
      Spawn(args);
    }
    for (pid_t pid : masters) ::waitpid(pid, nullptr, 0);
  }
  // Starts a new ssh process for each command, so its startup is part of the measured latency.
  // ControlMaster=no makes it use the existing socket without becoming a master itself.
  bool Run(int master) const {
    auto args = Base(master);
    args.insert(args.begin() + 1, {"-o", "ControlMaster=no"});
    args.push_back("true");
    return Spawn(args) == 0;
  }
};

// Sequential latencies in milliseconds.
template <class F>
std::vector<double> Sequential(int n, F&& once) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!once()) Die("a sequential run failed");
    ms.push_back(Seconds(t0, Clock::now()) * 1000);
  }
  return ms;
}

// Runs per second of kWorkers threads doing `each` runs apiece.
template <class F>
double Concurrent(int each, F&& once) {
  // once is called from all workers at the same time and gets the worker's index. Thread creation
  // and joining fall inside the measured time. With each = 25 there are 16 x 25 = 400 runs; if
  // they take 2 s, the result is 200 runs per second.
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop changes it while threads start. The rest can be
    // captured by reference, as all threads are joined before the function returns.
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) failed += once(w) ? 0 : 1;
    });
  }
  for (auto& t : threads) t.join();
  double s = Seconds(t0, Clock::now());
  if (failed) Die(fmt::format("{} concurrent runs failed", failed.load()));
  return kWorkers * each / s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <env.json> [sequential runs] [runs per worker]\n", argv[0]);
    return 2;
  }
  const int sequential = argc > 2 ? std::stoi(argv[2]) : 200;
  const int each = argc > 3 ? std::stoi(argv[3]) : 25;
  auto env = boost::json::parse(Slurp(argv[1])).as_object();
  machine::Info h;
  h.Id = 1;
  h.Ip = std::string(env.at("ssh_host").as_string());
  h.Port = env.at("ssh_port").to_number<int64_t>();
  h.Username = std::string(env.at("ssh_user").as_string());
  h.Password = std::string(env.at("ssh_password").as_string());

  auto dir = fs::temp_directory_path() / fmt::format("bench_cmd_{}", ::getpid());
  fs::create_directories(dir);
  machine::InitRegistry(dir / "data");
  // Ignores the id asked for and hands out a copy of h, the only host here.
  auto lookup = [&](uint64_t) { return std::make_shared<const machine::Info>(h); };
  // As endpoints do: a registry lookup, then one command on the cached client.
  auto ours = [&] {
    auto cli = machine::GetCli(1, lookup);
    return cli && (*cli)->Run("true").Ok();
  };
  // Also opens the connection, so that the first timed run does not pay for it.
  if (!ours()) Die("cannot run a command through the registry");

  OpenSsh ssh{h, dir, {}};
  ssh.Start();
  if (!ssh.Run(0)) Die("cannot run a command through the OpenSSH master");

  // Interleaved rounds, so drift of the machine hits both sides alike.
  std::vector<double> oursMs, sshMs;
  for (int round = 0; round < 4; ++round) {
    // Integer division: 10 requested runs become 4 rounds of 2, which is why the report prints
    // oursMs.size() and not the argument.
    auto a = Sequential(sequential / 4, ours);
    auto b = Sequential(sequential / 4, [&] { return ssh.Run(0); });
    oursMs.insert(oursMs.end(), a.begin(), a.end());
    sshMs.insert(sshMs.end(), b.begin(), b.end());
  }
  const double oursRate = Concurrent(each, [&](int) { return ours(); });
  // Even workers use master 0 and odd ones master 1, so each carries 8 channels at most, below the
  // limit of 10.
  const double sshRate = Concurrent(each, [&](int w) { return ssh.Run(w % kMasters); });
  // The control sockets live in dir, so the masters must be gone before it is removed.
  ssh.Stop();
  fs::remove_all(dir);

  // This ratio compares latencies, so below 1 means ours is faster. The throughput ratio printed
  // next reads the other way round.
  fmt::print(
      "sequential Run(\"true\"), {} runs: median ours {:.3f} ms, openssh mux {:.3f} ms, "
      "ratio ours/openssh {:.3f} (target <= 1.2)\n",
      oursMs.size(), Median(oursMs), Median(sshMs), Median(oursMs) / Median(sshMs));
  fmt::print(
      "{} concurrent workers x {} runs: ours {:.1f} runs/s, openssh mux {:.1f} runs/s, "
      "throughput ratio ours/openssh {:.3f}\n",
      kWorkers, each, oursRate, sshRate, oursRate / sshRate);
  return 0;
}
