/*
 * Checks that PeriodicTask makes its first run inside Start, on the calling thread, repeats it
 * each period, and stops promptly when destroyed.
 */
#include "base/utils/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTask, FirstRunIsTheCallersThenEveryPeriod) {
  std::atomic<int> runs = 0;
  std::atomic<bool> firstOnCaller = false;
  const auto caller = std::this_thread::get_id();
  // Declared after the atomics, so it is destroyed before the things its callback refers to.
  PeriodicTask task;
  task.Start(
      [&] {
        if (runs.fetch_add(1) == 0) firstOnCaller = std::this_thread::get_id() == caller;
      },
      10ms);
  EXPECT_GE(runs.load(), 1);
  EXPECT_TRUE(firstOnCaller);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls up to a deadline, since a busy machine may delay runs well past 10 ms.
  while (runs.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(runs.load(), 3);
}

TEST(PeriodicTask, DestructionDoesNotWaitForTheNextPeriod) {
  std::atomic<int> runs = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    PeriodicTask task;
    // With a period of a day, a destructor that waited it out would hang the test.
    task.Start([&] { ++runs; }, std::chrono::hours(24));
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace utils
