#include "base/utils/stacktrace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

[[gnu::noinline]] void StackTraceTestThrower(int n) {
  if (n > 0) throw std::runtime_error("deep");
}

// A call that never returns is often its caller's last instruction: the return address
// then lies just past the caller.
[[noreturn, gnu::noinline]] void StackTraceTestAlwaysThrows() {
  throw std::runtime_error("always");
}
[[gnu::noinline]] void StackTraceTestEndsInACall() {
  StackTraceTestAlwaysThrows();
}

namespace {

TEST(StackTrace, LastThrownLeadsToTheThrower) {
  std::string trace;
  try {
    StackTraceTestThrower(1);
  } catch (const std::exception&) {
    trace = utils::StackTrace::LastThrown().ToString();
  }
  EXPECT_NE(trace.find("StackTraceTestThrower(int)"), std::string::npos) << trace;
  EXPECT_EQ(trace.rfind("#0 ", 0), 0u) << trace;
}

TEST(StackTrace, CallerEndingInANoReturnCallIsNamed) {
  std::string trace;
  try {
    StackTraceTestEndsInACall();
  } catch (const std::exception&) {
    trace = utils::StackTrace::LastThrown().ToString();
  }
  EXPECT_NE(trace.find("StackTraceTestEndsInACall()"), std::string::npos) << trace;
}

TEST(StackTrace, LibraryThrowsAreSeenToo) {
  std::string trace;
  try {
    std::vector<int> v;
    (void)v.at(3);
  } catch (const std::out_of_range&) {
    trace = utils::StackTrace::LastThrown().ToString();
  }
  // The library itself carries no symbols; the frame after it is the caller.
  EXPECT_NE(trace.find("LibraryThrowsAreSeenToo_Test::TestBody()"), std::string::npos) << trace;
}

}  // namespace
