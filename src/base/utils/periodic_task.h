#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace utils {

/// Runs a job now on the caller's thread, then once every period on a thread of its own
/// until destruction. The first run is the caller's so that a start failing right after
/// finds the thread only waiting, never inside the job.
class PeriodicTask {
 public:
  PeriodicTask() = default;
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  /// Stops the thread: a job under way finishes first.
  ~PeriodicTask();

  /// Call once.
  void Start(std::function<void()> job, std::chrono::milliseconds period);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace utils
