/*
 * Drives LoginThrottle through login attempts on a hand-set clock and checks which are let through
 * and which lock refuses the rest. An attempt opens with Begin, gives its verdict through Decision
 * or Allowed, and is closed by Finish with the outcome of the password check. Failures are counted
 * per name and per address over a sliding window, and an open attempt holds a place in the count
 * until it ends. Most scenarios are tables of timed steps replayed by Play; the others call Begin
 * directly to test overlap, threads and table size.
 */
#include "devops/application/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace application {
namespace {

using namespace std::chrono_literals;
using Verdict = LoginThrottle::Verdict;
using Clock = LoginThrottle::Clock;

constexpr Verdict kOk = Verdict::Allowed;
constexpr Verdict kName = Verdict::NameLocked;
constexpr Verdict kAddress = Verdict::AddressLocked;

// A throttle on a clock that moves only when told.
struct Fixture {
  // The clock handed to the throttle captures this and adds the current offset on each call, so a
  // test moves time simply by storing to now.
  explicit Fixture(LoginThrottle::Limits limits)
      : throttle(limits, [this] { return start + now.load(); }) {}

  Clock::time_point start = Clock::now();
  // Atomic because in the concurrent test eight threads are inside the throttle at once and may
  // read the clock together.
  std::atomic<std::chrono::milliseconds> now{0ms};
  // Must stay the last member: members are built in declaration order, and the clock passed to the
  // throttle reads start and now.
  LoginThrottle throttle;
};

// One login attempt: at second `at`, name from address, with the right password or
// not; the throttle's verdict must be `expect` (a let-through attempt is finished).
struct Step {
  int at;
  std::string name;
  std::string address;
  bool right;
  Verdict expect;
};

// Builds one attempt per second, from second `from` to from + times - 1. All expect kOk, even the
// one that reaches the limit: that failure is itself let through, and the refusal shows only at
// the next attempt.
std::vector<Step> Repeat(int times, int from, const std::string& name, const std::string& address,
                         bool right = false) {
  std::vector<Step> out;
  for (int i = 0; i < times; ++i) out.push_back({from + i, name, address, right, kOk});
  return out;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Leaves the clock at the last step's second, so direct calls to Begin after it run at that time.
// The step index in the message counts across joined parts, not within one Repeat.
void Play(Fixture& f, const std::vector<Step>& steps, const std::string& scenario) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    f.now = std::chrono::seconds(s.at);
    auto attempt = f.throttle.Begin(s.name, s.address);
    EXPECT_EQ(attempt.Decision(), s.expect) << scenario << ", step " << i << " (t=" << s.at << "s, "
                                            << s.name << " from " << s.address << ")";
    // A refused attempt is dropped without Finish; only those let through report an outcome.
    if (attempt.Allowed()) attempt.Finish(s.right);
  }
}

const LoginThrottle::Limits kDefaults{};
// Three failures lock a name, five lock an address, both within 60 seconds; the last number is the
// capacity, large enough to play no part unless a test lowers it.
const LoginThrottle::Limits kSmall{3, 5, 60s, 100000};

// With the defaults, the tenth failure falls at second 9, the name is still locked at 908 and free
// at 909, so the lock lasts 900 seconds. With the small limits, failures at 30, 60 and 61 lock the
// name until 61 + 60 = 121: refused at 120, let through at 121.
TEST(LoginThrottle, Sequences) {
  const struct {
    const char* name;
    LoginThrottle::Limits limits;
    // In the address case, failures at 0, 1, 2, 3 and 5 make five despite the success at 4, so the
    // address is refused at 6 and free again by 66.
    std::vector<Step> steps;
  } cases[] = {
      {"ten failures lock the name, whatever the password and the address", kDefaults,
       Join({Repeat(10, 0, "alice", "10.0.0.1"),
             {{10, "alice", "10.0.0.1", true, kName},
              {11, "alice", "10.0.0.9", true, kName},
              {12, "bob", "10.0.0.1", true, kOk}}})},
      {"nine failures do not", kDefaults,
       Join({Repeat(9, 0, "alice", "10.0.0.1"), {{9, "alice", "10.0.0.1", true, kOk}}})},
      {"the lock lasts the lockout from the last failure, then the count starts afresh", kDefaults,
       Join({Repeat(10, 0, "alice", "10.0.0.1"),
             {{908, "alice", "10.0.0.1", true, kName}},
             Repeat(9, 909, "alice", "10.0.0.1"),
             {{918, "alice", "10.0.0.1", false, kOk}, {919, "alice", "10.0.0.1", true, kName}}})},
      {"the window slides: a failure older than the window no longer counts",
       kSmall,
       {{0, "alice", "a", false, kOk},
        {30, "alice", "a", false, kOk},
        {60, "alice", "a", false, kOk},  // the one at 0 has left: two in the window
        {61, "alice", "a", false, kOk},  // three: locked
        {62, "alice", "a", true, kName},
        {120, "alice", "a", true, kName},
        {121, "alice", "a", true, kOk}}},
      {"a success resets the name's count",
       kSmall,
       {{0, "alice", "a", false, kOk},
        {1, "alice", "a", false, kOk},
        {2, "alice", "a", true, kOk},
        {3, "alice", "a", false, kOk},
        {4, "alice", "a", false, kOk},
        {5, "alice", "a", false, kOk},
        {6, "alice", "a", true, kName}}},
      {"failures from one address lock it for every name; a success there resets nothing",
       kSmall,
       {{0, "n1", "10.0.0.1", false, kOk},
        {1, "n2", "10.0.0.1", false, kOk},
        {2, "n3", "10.0.0.1", false, kOk},
        {3, "n4", "10.0.0.1", false, kOk},
        {4, "n5", "10.0.0.1", true, kOk},
        {5, "n6", "10.0.0.1", false, kOk},
        {6, "n7", "10.0.0.1", true, kAddress},
        {7, "n7", "10.0.0.2", true, kOk},
        {66, "n7", "10.0.0.1", true, kOk}}},
      {"a locked name is reported before a locked address", kSmall,
       Join({Repeat(3, 0, "alice", "10.0.0.1"),
             Repeat(2, 3, "bob", "10.0.0.1"),
             {{5, "alice", "10.0.0.1", true, kName}, {6, "bob", "10.0.0.1", true, kAddress}}})},
      {"refusals count for nothing", kSmall,
       Join({Repeat(3, 0, "alice", "10.0.0.1"),
             {{10, "alice", "10.0.0.1", false, kName},
              {11, "alice", "10.0.0.1", false, kName},
              {12, "alice", "10.0.0.1", false, kName},
              {13, "alice", "10.0.0.1", false, kName},
              {14, "alice", "10.0.0.1", false, kName},
              {15, "carol", "10.0.0.1", false, kOk},  // the address has 4, not 9
              {62, "alice", "10.0.0.1", true, kOk}}})},
  };
  for (const auto& c : cases) {
    // A new throttle for each case, so no count or lock carries over between scenarios.
    Fixture f(c.limits);
    Play(f, c.steps, c.name);
  }
}

TEST(LoginThrottle, OpenAttemptsCountUntilFinished) {
  Fixture f(kSmall);
  {
    // The three attempts stay open together until the end of the block; each takes one of the
    // name's three places.
    auto a = f.throttle.Begin("alice", "a");
    auto b = f.throttle.Begin("alice", "a");
    auto c = f.throttle.Begin("alice", "a");
    ASSERT_TRUE(a.Allowed() && b.Allowed() && c.Allowed());
    // Three checks under way could all fail: a fourth waits for them.
    EXPECT_EQ(f.throttle.Begin("alice", "a").Decision(), kName);
    // The success frees a place: b and c are still open, so one more attempt fits within three.
    a.Finish(true);
    EXPECT_TRUE(f.throttle.Begin("alice", "a").Allowed());
    // b and c end unfinished (a database failure): they count neither way.
  }
  // Had b and c been counted as failures on destruction, the second of these two would already be
  // refused.
  Play(f, Repeat(2, 0, "alice", "a"), "after unfinished attempts");
  EXPECT_EQ(f.throttle.Begin("alice", "a").Decision(), kOk);
}

TEST(LoginThrottle, ConcurrentFailuresNeverPassTheBound) {
  Fixture f(kDefaults);
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The addresses vary so that the shared name is what gathers the failures, whatever
        // address they come from.
        auto attempt = f.throttle.Begin("alice", "10.0.0." + std::to_string(i % 50));
        if (!attempt.Allowed()) continue;
        ++checked;
        // Gives other threads a chance to call Begin while this attempt is still open, which is
        // where a count of finished failures alone would let too many in.
        std::this_thread::yield();
        attempt.Finish(false);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly ten: the clock stands still, so nothing expires, and 1600 tries are more than enough
  // to use up the bound.
  EXPECT_EQ(checked.load(), 10);
}

TEST(LoginThrottle, MemoryStaysBounded) {
  LoginThrottle::Limits limits = kSmall;
  limits.Capacity = 4;
  Fixture f(limits);
  // Random names from random addresses, one failure each.
  for (int i = 0; i < 1000; ++i) {
    // All thousand failures fall within one second, well inside the 60 second window, so expiry
    // cannot keep the tables small; eviction has to.
    f.now = std::chrono::milliseconds(i);
    f.throttle
        .Begin("name" + std::to_string(i),
               "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256))
        .Finish(false);
    ASSERT_LE(f.throttle.NameEntries(), 4u);
    ASSERT_LE(f.throttle.AddressEntries(), 4u);
  }
  // Successes leave nothing behind.
  Fixture g(limits);
  for (int i = 0; i < 100; ++i) g.throttle.Begin("user" + std::to_string(i), "a").Finish(true);
  EXPECT_EQ(g.throttle.NameEntries(), 0u);
  EXPECT_EQ(g.throttle.AddressEntries(), 0u);
}

TEST(LoginThrottle, EvictionSparesLockedNames) {
  LoginThrottle::Limits limits = kSmall;
  // Raised because over 500 failures come from the one address "a", which would otherwise be
  // locked and hide the verdict on the name.
  limits.MaxFailuresPerAddress = 1000000;
  limits.Capacity = 4;
  Fixture f(limits);
  Play(f, Repeat(3, 0, "victim", "a"), "lock the victim");
  // An attacker fills the table with fresh names to push the lock out.
  for (int i = 0; i < 500; ++i) f.throttle.Begin("x" + std::to_string(i), "a").Finish(false);
  EXPECT_EQ(f.throttle.Begin("victim", "a").Decision(), kName);

  // With every entry locked, the lock ending soonest makes room.
  limits.Capacity = 2;
  // The lock on "first" ends at 62 and the one on "second" at 72. The failure of "third" at 20
  // needs room in a table of two, so "first" is dropped: it gets in at 22 while "second" is still
  // refused at 21.
  Fixture g(limits);
  Play(g,
       Join({Repeat(3, 0, "first", "a"),
             Repeat(3, 10, "second", "a"),
             Repeat(1, 20, "third", "a"),
             {{21, "second", "a", true, kName}, {22, "first", "a", true, kOk}}}),
       "all locked");
}

TEST(LoginThrottle, LongNamesCostNoMoreThanShortOnes) {
  Fixture f(kSmall);
  const std::string longName(60000, 'n');
  // The second name is one character shorter and otherwise identical, so a key cut to a prefix
  // would mix the two up and refuse it.
  Play(f,
       Join({Repeat(3, 0, longName, "a"),
             {{3, longName, "b", true, kName}, {4, longName.substr(1), "b", true, kOk}}}),
       "long names");
}

// IPv6 addresses share a key per /64 prefix, so changing the lower half of the address does not
// give a fresh count. IPv4 addresses, also in their mapped form, are kept whole, and text that is
// no address is its own key.
TEST(LoginThrottle, AddressKeys) {
  const struct {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ThrottleAddressKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace application
