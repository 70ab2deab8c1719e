#include "devops/infrastructure/machine/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test_host.h"

namespace machine {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing::TestHost();
    if (!host) GTEST_SKIP() << "DEVOPS_TEST_ENV names no test sshd";
    host_ = *host;
    registry_ = std::make_unique<Registry>(
        std::make_shared<KnownHosts>(testing::FreshDir("registry") / "known_hosts"));
  }

  // A lookup that counts its calls and knows the hosts in `records`.
  GetMachineFunc Lookup(std::map<uint64_t, Info> records) {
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
  auto out = (*a)->Run("echo still-here");
  ASSERT_TRUE(out) << out.Failure().Text;
  EXPECT_EQ(*out, "still-here\n");
  auto b = registry_->GetCli(7, get);
  ASSERT_TRUE(b) << b.Failure().Text;
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(lookups_, 3);
  EXPECT_EQ(registry_->Size(), 2u);
}

TEST_F(RegistryTest, FailuresLeaveNoEntry) {
  auto unreachable = host_;
  unreachable.Port = 1;
  auto get = Lookup({{8, unreachable}});
  const std::pair<uint64_t, std::string> cases[] = {
      {99, "机器不存在"},
      {8, "dial tcp " + host_.Ip + ":1: "},
  };
  for (const auto& [id, prefix] : cases) {
    auto cli = registry_->GetCli(id, get);
    ASSERT_FALSE(cli) << id;
    EXPECT_EQ(cli.Failure().Text.substr(0, prefix.size()), prefix) << cli.Failure().Text;
    EXPECT_EQ(registry_->Size(), 0u);
  }
  // Nothing was stored, so the record is read again.
  ASSERT_FALSE(registry_->GetCli(8, get));
  EXPECT_EQ(lookups_, 3);
}

TEST_F(RegistryTest, KilledConnectionIsDroppedAndTheNextCallRedials) {
  auto get = Lookup({{5, host_}});
  auto first = registry_->GetCli(5, get);
  ASSERT_TRUE(first) << first.Failure().Text;
  auto old = *first;
  // Kill the server process that serves this connection.
  auto killed = old->Run("kill -KILL $PPID");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.Failure().Text,
            "wait: remote command exited without exit status or exit signal");
  ASSERT_TRUE(testing::Eventually([&] { return registry_->Size() == 0; }));
  EXPECT_FALSE(old->Alive());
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
  EXPECT_FALSE(registry_->TestConn(host_));
  auto wrong = host_;
  wrong.Password = "wrong-password";
  auto err = registry_->TestConn(wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text.rfind("ssh: unable to authenticate as ", 0), 0u) << err->Text;
  EXPECT_EQ(registry_->Size(), 0u);
}

}  // namespace
}  // namespace machine
