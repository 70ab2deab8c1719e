#include "base/starter/stop_signal.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/starter/starter.h"
#include "base/web/lifecycle.h"

namespace starter {
namespace {

std::mutex mu;
std::condition_variable asked;
bool stopAsked = false;  // guarded by mu
bool serving = false;    // guarded by mu: WaitForStopSignal has been called

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// _exit skips the loggers' exit flush, so their pending lines are written here (bounded:
// a writer stuck in its write keeps its batch).
[[noreturn]] void ExitNow(int status) {
  global::Log->FlushFromSignal();
  mlog::Default().FlushFromSignal();
  std::fflush(nullptr);
  ::_exit(status);
}

void TakeSignals() {
  const sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  web::BeginShutdown();
  bool graceful = false;
  {
    std::lock_guard lock(mu);
    stopAsked = true;
    graceful = serving;
  }
  if (!graceful) ExitNow(0);
  global::Log->Info(fmt::format("收到信号 {}，开始停止服务", strsignal(sig)));
  asked.notify_all();
  while (sigwait(&set, &sig) != 0) {
  }
  global::Log->Warn(fmt::format("再次收到信号 {}，立即退出", strsignal(sig)));
  ExitNow(128 + sig);
}

}  // namespace

void CatchStopSignals() {
  const sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    global::Log->Panic(fmt::format("屏蔽停止信号失败: {}", std::strerror(err)));
  }
  std::thread(TakeSignals).detach();
}

void WaitForStopSignal() {
  std::unique_lock lock(mu);
  serving = true;
  asked.wait(lock, [] { return stopAsked; });
}

}  // namespace starter
