#include "base/utils/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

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
extern "C" void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  lastThrow.count = backtrace(lastThrow.frames, kMaxFrames);
  CxaThrow real = RealCxaThrow();
  if (real == nullptr) std::abort();
  real(obj, type, dest);
  std::abort();
}

namespace utils {

StackTrace StackTrace::LastThrown() {
  StackTrace t;
  // Frame 0 is the interposer above.
  for (int i = 1; i < lastThrow.count; ++i) t.frames_.push_back(lastThrow.frames[i]);
  return t;
}

StackTrace StackTrace::Current() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  StackTrace t;
  for (int i = 1; i < n; ++i) t.frames_.push_back(frames[i]);
  return t;
}

std::string StackTrace::ToString() const {
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    Dl_info info{};
    std::snprintf(buf, sizeof buf, "#%zu ", i);
    out += buf;
    if (dladdr(frames_[i], &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out += status == 0 && demangled ? demangled : info.dli_sname;
      std::free(demangled);
      std::snprintf(buf, sizeof buf, "+0x%zx",
                    static_cast<std::size_t>(static_cast<char*>(frames_[i]) -
                                             static_cast<char*>(info.dli_saddr)));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%p", frames_[i]);
      out += buf;
    }
    if (info.dli_fname != nullptr) {
      out += " (";
      out += info.dli_fname;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace utils
