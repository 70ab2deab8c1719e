/*
 * Checks the cache of SSH clients that Registry keeps by machine id, against a live sshd. GetCli
 * takes a lookup function that turns an id into a connection record, and the tests count its
 * calls: an unchanged count means the cache or a shared dial answered, a higher one that the
 * record was read anew. Comparing client pointers shows whether two callers got the same
 * connection. The later tests add threads, stalls and failures, and check that a slow or failed
 * dial affects only its own id and that dropped clients live on for those who hold them.
 */
#include "devops/infrastructure/machine/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_host.h"

namespace machine {
namespace {

// Gives each test a new Registry with a known_hosts path of its own, so no cached client passes
// from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing::TestHost();
    // GTEST_SKIP returns from SetUp and the test body is not run, so tests may rely on host_ and
    // registry_ being set.
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    host_ = *host;
    registry_ = std::make_unique<Registry>(
        std::make_shared<KnownHosts>(testing::FreshDir("registry") / "known_hosts"));
  }

  // A lookup that counts its calls and knows the hosts in `records`.
  GetMachineFunc Lookup(std::map<uint64_t, Info> records) {
    // Captures `this` for the counter, so the function must not outlive the fixture. The count
    // goes up before the search, so lookups that find nothing are counted too.
    return [this, records = std::move(records)](uint64_t id) -> std::shared_ptr<const Info> {
      ++lookups_;
      auto it = records.find(id);
      if (it == records.end()) return nullptr;
      auto info = std::make_shared<Info>(it->second);
      info->Id = id;
      return info;
    };
  }

  Info host_;
  std::unique_ptr<Registry> registry_;
  // Atomic because several tests run lookups on other threads.
  std::atomic<int> lookups_{0};
};

TEST_F(RegistryTest, SecondLookupReturnsTheCachedClient) {
  auto get = Lookup({{7, host_}});
  auto a = registry_->GetCli(7, get);
  ASSERT_TRUE(a) << a.Failure().Text;
  auto b = registry_->GetCli(7, get);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(registry_->Size(), 1u);
}

TEST_F(RegistryTest, DropByIdMakesTheNextLookupDialWhileHoldersKeepTheirClient) {
  auto get = Lookup({{7, host_}, {8, host_}});
  auto a = registry_->GetCli(7, get);
  ASSERT_TRUE(a) << a.Failure().Text;
  ASSERT_TRUE(registry_->GetCli(8, get));
  registry_->Drop(7);
  registry_->Drop(42);  // nothing cached: no effect
  EXPECT_EQ(registry_->Size(), 1u);
  // Drop removed only the cache's reference; the shared_ptr in `a` keeps the connection open and
  // usable.
  auto out = (*a)->Run("echo still-here");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "still-here\n");
  auto b = registry_->GetCli(7, get);
  ASSERT_TRUE(b) << b.Failure().Text;
  EXPECT_NE(a->get(), b->get());
  // One lookup each for 7 and 8, and one more for 7 after its drop.
  EXPECT_EQ(lookups_, 3);
  EXPECT_EQ(registry_->Size(), 2u);
}

TEST_F(RegistryTest, AHitRereadsItsRecordOncePerIntervalAndRedialsWhenItChanged) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::map<uint64_t, std::string> sources{{7, "v1"}};
  int reads = 0;
  // The callback returns the record's present source, or nullopt once the record is gone. It takes
  // `mu`, so the test must not hold that lock while calling GetCli.
  registry_->CheckRecords(
      [&](uint64_t id) -> std::optional<std::string> {
        std::lock_guard lock(mu);
        ++reads;
        auto it = sources.find(id);
        if (it == sources.end()) return std::nullopt;
        return it->second;
      },
      300ms);
  auto made = host_;
  // Has to equal what the callback returns, or the first reread would look like a change and cause
  // a redial.
  made.Source = "v1";
  auto get = Lookup({{7, made}});
  auto first = registry_->GetCli(7, get);
  ASSERT_TRUE(first) << first.Failure().Text;

  // Inside the interval a hit reads nothing.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(registry_->GetCli(7, get)->get(), first->get());
  EXPECT_EQ(reads, 0);
  // Past it, one read; the record is as it was, so the client stays.
  std::this_thread::sleep_for(350ms);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(registry_->GetCli(7, get)->get(), first->get());
  // Five hits but one read: the first hit after the pause rereads the record and starts a new
  // interval for the others.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(lookups_, 1);

  const struct {
    const char* what;
    std::optional<std::string> source;
  } cases[] = {{"changed", "v2"}, {"gone", std::nullopt}};
  for (const auto& c : cases) {
    auto before = registry_->GetCli(7, get);
    ASSERT_TRUE(before);
    {
      // The block releases the lock before the GetCli below, whose reread locks the same mutex;
      // holding on to it would deadlock.
      std::lock_guard lock(mu);
      if (c.source)
        sources[7] = *c.source;
      else
        sources.erase(7);
    }
    std::this_thread::sleep_for(350ms);
    const int lookupsBefore = lookups_;
    // In the "gone" case only the source map has lost id 7. The lookup still knows it, which is
    // why the redial succeeds.
    auto after = registry_->GetCli(7, get);
    ASSERT_TRUE(after) << c.what << ": " << after.Failure().Text;
    EXPECT_NE(after->get(), before->get()) << c.what;
    EXPECT_EQ(lookups_, lookupsBefore + 1) << c.what;
    // The holder of the outdated client keeps it until it is done.
    auto out = (*before)->Run("echo kept");
    ASSERT_TRUE(out) << c.what << ": " << out.Failure().Text;
    EXPECT_EQ(*out, "kept\n");
    std::lock_guard lock(mu);
    // Clients made by the lookup carry "v1", so the source must match again or the next round
    // would start with an outdated client.
    sources[7] = "v1";  // what the lookup's records make
  }
}

TEST_F(RegistryTest, FailuresLeaveNoEntry) {
  auto unreachable = host_;
  // Nothing is expected to listen on port 1, so the dial itself fails, unlike id 99, which has no
  // record at all.
  unreachable.Port = 1;
  auto get = Lookup({{8, unreachable}});
  const struct {
    uint64_t id;
    std::string prefix;
    bool notFound;
  } cases[] = {
      {99, "机器不存在", true},
      {8, "dial tcp " + host_.Ip + ":1: ", false},
  };
  for (const auto& [id, prefix, notFound] : cases) {
    auto cli = registry_->GetCli(id, get);
    ASSERT_FALSE(cli) << id;
    // Only the start is compared, since the rest of a dial error is left open here.
    EXPECT_EQ(cli.Failure().Text.substr(0, prefix.size()), prefix) << cli.Failure().Text;
    EXPECT_EQ(cli.Failed(utils::ErrorKind::NotFound), notFound) << cli.Failure().Text;
    EXPECT_EQ(registry_->Size(), 0u);
  }
  // Nothing was stored, so the record is read again.
  ASSERT_FALSE(registry_->GetCli(8, get));
  // One lookup for 99 and two for 8; a remembered failure would have left the count at 2.
  EXPECT_EQ(lookups_, 3);
}

TEST_F(RegistryTest, KilledConnectionIsDroppedAndTheNextCallRedials) {
  auto get = Lookup({{5, host_}});
  auto first = registry_->GetCli(5, get);
  ASSERT_TRUE(first) << first.Failure().Text;
  // A second reference, so the dead client can still be questioned after the registry has let go
  // of it.
  auto old = *first;
  // Kill the server process that serves this connection.
  auto killed = old->Run("kill -KILL $PPID");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.Failure().Text,
            "wait: remote command exited without exit status or exit signal");
  // The entry may go a moment after the failed call returns, hence the polling.
  ASSERT_TRUE(testing::Eventually([&] { return registry_->Size() == 0; }));
  EXPECT_FALSE(old->Alive());
  // A dead client does not reconnect by itself; only a new GetCli brings a working one.
  auto stale = old->Run("true");
  EXPECT_FALSE(stale);

  auto next = registry_->GetCli(5, get);
  ASSERT_TRUE(next) << next.Failure().Text;
  EXPECT_NE(next->get(), old.get());
  auto out = (*next)->Run("echo back");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "back\n");
  EXPECT_EQ(lookups_, 2);
}

TEST_F(RegistryTest, TestConnNeverTouchesTheCache) {
  // TestConn returns an error or nothing, so false means that the login worked.
  EXPECT_FALSE(registry_->TestConn(host_));
  auto wrong = host_;
  wrong.Password = "wrong-password";
  auto err = registry_->TestConn(wrong);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(err->Text.rfind("ssh: unable to authenticate as ", 0), 0u) << err->Text;
  EXPECT_EQ(registry_->Size(), 0u);
}

TEST_F(RegistryTest, SimultaneousFirstCallsShareOneDial) {
  auto get = Lookup({{7, host_}});
  constexpr int kCallers = 8;
  // Holds each caller until all eight have arrived, so that their GetCli calls overlap.
  std::latch start(kCallers);
  std::vector<std::future<utils::Result<std::shared_ptr<Cli>>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy matters: a deferred call would run inside the first get() and wait on the
    // latch for callers that never start.
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return registry_->GetCli(7, get);
    }));
  }
  std::vector<std::shared_ptr<Cli>> got;
  for (auto& c : calls) {
    auto cli = c.get();
    ASSERT_TRUE(cli) << cli.Failure().Text;
    got.push_back(*cli);
  }
  for (auto& cli : got) EXPECT_EQ(cli.get(), got.front().get());
  EXPECT_EQ(lookups_, 1);
  EXPECT_EQ(registry_->Size(), 1u);
}

// Three callers wait on a dial that hangs until its 3 second timeout, while other ids are served.
// The time limits lie well below those 3 seconds, so any waiting behind the hanging dial would
// exceed them.
TEST_F(RegistryTest, AHangingDialHoldsUpNoOtherHost) {
  testing::Tarpit tarpit;
  auto hanging = host_;
  hanging.Port = tarpit.Port();
  CliOptions options;
  options.Timeout = std::chrono::seconds(3);
  // A registry of its own, because the shorter timeout has to be passed to the constructor.
  Registry registry(std::make_shared<KnownHosts>(testing::FreshDir("tarpit") / "known_hosts"),
                    options);
  std::atomic<int> hangingLookups{0};
  auto get = [&](uint64_t id) -> std::shared_ptr<const Info> {
    if (id == 2) ++hangingLookups;
    auto info = std::make_shared<Info>(id == 2 ? hanging : host_);
    info->Id = id;
    return info;
  };
  auto cached = registry.GetCli(1, get);
  ASSERT_TRUE(cached) << cached.Failure().Text;

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::future<utils::Result<std::shared_ptr<Cli>>>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::async(std::launch::async, [&] { return registry.GetCli(2, get); }));
  }
  // Goes on only once the hanging call has reached its lookup; otherwise the timings below could
  // be taken before anything was stuck.
  ASSERT_TRUE(testing::Eventually([&] { return hangingLookups == 1; }));

  // A cached host answers at once, and a new one dials beside the hanging dial.
  auto hit = std::chrono::steady_clock::now();
  auto again = registry.GetCli(1, get);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), cached->get());
  auto out = (*again)->Run("echo ok");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_LT(testing::SecondsSince(hit), 0.5);
  auto fresh = std::chrono::steady_clock::now();
  auto other = registry.GetCli(3, get);
  ASSERT_TRUE(other) << other.Failure().Text;
  EXPECT_LT(testing::SecondsSince(fresh), 1.5);

  // The three callers of the hanging host shared one dial and its failure.
  for (auto& s : stuck) {
    auto r = s.get();
    ASSERT_FALSE(r);
    // `hanging` keeps the test host's address, so this expects that host to be 127.0.0.1.
    EXPECT_EQ(r.Failure().Text.rfind("dial tcp 127.0.0.1:" + std::to_string(tarpit.Port()), 0), 0u)
        << r.Failure().Text;
  }
  // Shows that the dial really hung until about its timeout and did not fail early, which would
  // make the limits above meaningless.
  EXPECT_GE(testing::SecondsSince(began), 2.5);
  EXPECT_EQ(hangingLookups, 1);
  // Ids 1 and 3; the failed dial for 2 left nothing behind.
  EXPECT_EQ(registry.Size(), 2u);
}

TEST_F(RegistryTest, DropDuringADialKeepsItsResultOutOfTheCache) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  auto get = [&, base = Lookup({{9, host_}})](uint64_t id) {
    // The post-increment yields 0 for the first call only. That call waits before reaching `base`,
    // so it has not been counted in lookups_ yet.
    if (entered++ == 0) released.wait();  // the first dial stalls in its lookup
    return base(id);
  };
  auto stale = std::async(std::launch::async, [&] { return registry_->GetCli(9, get); });
  ASSERT_TRUE(testing::Eventually([&] { return entered == 1; }));
  registry_->Drop(9);

  // A caller after the drop does not wait for the stale dial: it reads the record anew.
  auto fresh = registry_->GetCli(9, get);
  ASSERT_TRUE(fresh) << fresh.Failure().Text;
  EXPECT_EQ(lookups_, 1);
  // Must come before stale.get(), which would otherwise wait for a lookup that is never let go.
  release.set_value();
  auto old = stale.get();
  ASSERT_TRUE(old) << old.Failure().Text;
  EXPECT_NE(old->get(), fresh->get());
  EXPECT_EQ(lookups_, 2);
  // The late client went to its own caller but neither replaced the fresh one nor was added beside
  // it.
  EXPECT_EQ(registry_->Size(), 1u);
  auto now = registry_->GetCli(9, get);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->get(), fresh->get());
}

TEST_F(RegistryTest, DroppedClientKeepsServingItsOpenShell) {
  auto get = Lookup({{4, host_}});
  auto first = registry_->GetCli(4, get);
  ASSERT_TRUE(first) << first.Failure().Text;
  std::mutex mu;
  std::string screen;
  auto shell = (*first)->GetSession({"xterm", 80, 24}, {[&](std::string_view d) {
                                                          // Output may arrive on another thread while the test
                                                          // searches the text, so both sides lock.
                                                          std::lock_guard lock(mu);
                                                          screen.append(d);
                                                        },
                                                        {},
                                                        {}});
  ASSERT_TRUE(shell) << shell.Failure().Text;
  auto shown = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return screen.find(s) != std::string::npos;
  };

  registry_->Drop(4);
  EXPECT_EQ(registry_->Size(), 0u);
  auto second = registry_->GetCli(4, get);
  ASSERT_TRUE(second) << second.Failure().Text;
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ(lookups_, 2);
  first->reset();  // only the shell holds the old connection now

  // The terminal may echo the typed command, but that shows the expression and not its value.
  // Finding "still-42" therefore proves that the remote shell ran it.
  ASSERT_FALSE((*shell)->Write("echo still-$((40+2))\r"));
  EXPECT_TRUE(testing::Eventually([&] { return shown("still-42"); })) << screen;
  (*shell)->Close();
}

TEST_F(RegistryTest, ALookupThatThrowsFailsEachCallerOnItsOwnAndLeavesNoEntry) {
  // Both callers leave the latch together, and the pause in the lookup gives the second one time
  // to find the first still under way.
  std::latch joined(2);
  auto failing = [&](uint64_t) -> std::shared_ptr<const Info> {
    ++lookups_;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the other caller join
    throw std::runtime_error("record store down");
  };
  auto call = [&] {
    joined.arrive_and_wait();
    try {
      // The exception passes through GetCli to the caller instead of becoming a failed result.
      registry_->GetCli(6, failing);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_EQ(a.get(), "record store down");
  EXPECT_EQ(b.get(), "record store down");
  // The caller that waited did not take the other's exception: it looked up itself.
  EXPECT_EQ(lookups_, 2);
  EXPECT_EQ(registry_->Size(), 0u);
  // A working lookup for the same id now succeeds, so the exceptions left no unfinished dial for
  // later callers to wait on.
  auto later = registry_->GetCli(6, Lookup({{6, host_}}));
  EXPECT_TRUE(later) << later.Failure().Text;
}

}  // namespace
}  // namespace machine
