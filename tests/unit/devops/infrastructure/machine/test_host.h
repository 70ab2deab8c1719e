#pragma once

#include <gtest/gtest.h>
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

#define REQUIRE_TEST_HOST(var)                                         \
  auto var##Opt = ::machine::testing::TestHost();                      \
  if (!var##Opt) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd"; \
  const ::machine::Info& var = *var##Opt

/// A fresh directory below the test temp dir.
inline std::filesystem::path FreshDir(const std::string& name) {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("ssh_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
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
  return cond();
}

}  // namespace machine::testing
