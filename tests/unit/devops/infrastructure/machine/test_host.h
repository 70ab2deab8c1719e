/*
 * Gives the machine tests their surroundings: the SSH host to connect to, unused temporary
 * directories, a wait that polls a condition, and a local port that accepts connections but stays
 * silent. The host comes from a JSON file named in the environment, and tests without one are
 * skipped, not failed.
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "devops/infrastructure/machine/cli.h"

namespace machine::testing {

/// The throwaway sshd named by DEVOPS_TEST_ENV, if any.
inline std::optional<Info> TestHost() {
  const char* path = std::getenv("DEVOPS_TEST_ENV");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  // Once host and port are present, ssh_user and ssh_password must be there too, since at() throws
  // for a missing key.
  if (!o.contains("ssh_host") || !o.contains("ssh_port")) return std::nullopt;
  Info info;
  info.Id = 1;
  info.Name = "test";
  info.Ip = std::string(o.at("ssh_host").as_string());
  info.Port = o.at("ssh_port").to_number<int64_t>();
  info.Username = std::string(o.at("ssh_user").as_string());
  info.Password = std::string(o.at("ssh_password").as_string());
  return info;
}

// For use directly in a test body, because GTEST_SKIP returns from the function it stands in. The
// name refers into the optional declared beside it.
#define REQUIRE_TEST_HOST(var)                                         \
  auto var##Opt = ::machine::testing::TestHost();                      \
  if (!var##Opt) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd"; \
  const ::machine::Info& var = *var##Opt

/// A fresh directory below the test temp dir.
inline std::filesystem::path FreshDir(const std::string& name) {
  // The process id separates parallel runs and the counter separates calls within one.
  static std::atomic<int> n{0};
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("ssh_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  // Clears what an earlier process with the same id may have left. The directory is not created;
  // that is up to the caller.
  std::filesystem::remove_all(dir);
  return dir;
}

/// Polls `cond` every 20 ms for at most `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}

/// A loopback port that completes TCP handshakes (the kernel's backlog does) but never
/// says a word: a host that hangs every dial until its time-out.
class Tarpit {
 public:
  Tarpit() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "tarpit socket";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Tarpit() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tarpit(const Tarpit&) = delete;
  Tarpit& operator=(const Tarpit&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Seconds since `start`.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace machine::testing
