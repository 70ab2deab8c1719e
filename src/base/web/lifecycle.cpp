/*
 * Holds the process-wide stop flag, which once set is never cleared.
 */
#include "base/web/lifecycle.h"

#include <atomic>

namespace web {
namespace {

std::atomic<bool> stopping{false};

}  // namespace

bool ShuttingDown() {
  return stopping.load(std::memory_order_relaxed);
}

void BeginShutdown() {
  stopping.store(true);
}

}  // namespace web
