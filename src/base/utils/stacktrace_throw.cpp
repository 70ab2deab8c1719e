// Kept apart from other headers: the definition below must match the runtime's own
// declaration of __cxa_throw, which some standard headers restate differently.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "base/utils/stacktrace.h"

namespace {

constexpr int kMaxFrames = 48;

struct ThrowRecord {
  void* frames[kMaxFrames];
  int count;
};

// Trivial type: no per-thread constructor to run on the throw path.
thread_local ThrowRecord lastThrow;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RealCxaThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

// Every throw passes here first, so a failure caught far away still knows where it
// arose. Capturing the raw addresses is cheap; symbols are looked up only when shown.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name, interposed on purpose
extern "C" void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  lastThrow.count = backtrace(lastThrow.frames, kMaxFrames);
  CxaThrow real = RealCxaThrow();
  if (real == nullptr) std::abort();
  real(obj, type, dest);
  std::abort();
}

namespace utils {

void* const* LastThrowFrames(int& count) {
  count = lastThrow.count;
  return lastThrow.frames;
}

}  // namespace utils
