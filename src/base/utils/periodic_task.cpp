/*
 * Runs the job inline once, then on a thread whose timed wait doubles as the stop check; the
 * destructor sets the flag, wakes the thread and joins it.
 */
#include "base/utils/periodic_task.h"

#include <utility>

namespace utils {

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Start(std::function<void()> job, std::chrono::milliseconds period) {
  job();
  thread_ = std::thread([this, job = std::move(job), period] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period, [&] { return stop_; })) {
      // Released during the job so the destructor can set stop_ meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

}  // namespace utils
