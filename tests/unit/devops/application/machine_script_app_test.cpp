/*
 * Drives machineScriptApp against in-memory repositories that stand in for the database and write
 * down the calls they get. The fixture builds the app on top of both fakes, so a test prepares a
 * fake, calls Save or Delete, and then reads what was recorded. Script writes are made to fail
 * through one shared field, failWrites. The tests differ in where a failure shows up: a missing
 * host and a failed delete reach the caller as a business error, while a failed save reaches only
 * the log.
 */
#include "devops/application/machine_script_app.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../base/ctx/test_support.h"
#include "base/biz/biz_error.h"

namespace application {
namespace {

// The repository methods are const, so the record of calls has to be mutable. The three reads
// report that nothing was found; Create, Delete and UpdateById are the ones with behaviour.
struct FakeScriptRepo final : repository::MachineScript {
  mutable std::vector<std::string> calls;
  // Empty means that writes succeed. Once set, the same error comes back from create, update and
  // delete, each of which still records its call first.
  utils::Err failWrites;

  utils::Err Create(entity::MachineScript& script) const override {
    calls.push_back("create " + script.Name);
    // The Id is handed out only on success, so a failed create leaves the script with the Id it
    // came with.
    if (!failWrites) script.Id = 41;
    return failWrites;
  }
  utils::Err Delete(std::uint64_t id) const override {
    calls.push_back("delete " + std::to_string(id));
    return failWrites;
  }
  std::optional<entity::MachineScript> GetById(
      std::uint64_t, std::initializer_list<std::string_view>) const override {
    return std::nullopt;
  }
  utils::Err GetMachineScript(entity::MachineScript&,
                              std::initializer_list<std::string_view>) const override {
    return utils::Error{"record not found"};
  }
  model::PageResult<entity::MachineScript> GetPageList(
      const entity::MachineScript&, const model::PageParam&,
      std::initializer_list<model::OrderTerm>) const override {
    return {};
  }
  utils::Err UpdateById(const entity::MachineScript& script) const override {
    calls.push_back("update " + std::to_string(script.Id));
    return failWrites;
  }
};

// GetById is the one method with behaviour; the others return empty or successful values so that
// the class can be instantiated.
struct FakeMachineRepo final : repository::Machine {
  // The machines that exist, by id. An id without an entry is looked up as missing.
  std::map<std::uint64_t, std::string> names;
  mutable std::vector<std::uint64_t> lookups;
  // Parallel to lookups: entry k holds the columns asked for by lookup k.
  mutable std::vector<std::vector<std::string>> columns;

  model::PageResult<entity::Machine> GetMachineList(
      const entity::Machine&, const model::PageParam&, std::initializer_list<model::OrderTerm>,
      const std::vector<std::uint64_t>*) const override {
    return {};
  }
  utils::Err GetMachine(entity::Machine&, std::initializer_list<std::string_view>) const override {
    return utils::Error{"record not found"};
  }
  std::optional<entity::Machine> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols) const override {
    lookups.push_back(id);
    // Copied into strings because the array behind an initializer_list does not outlive the call
    // that passed it.
    columns.emplace_back(cols.begin(), cols.end());
    auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    entity::Machine m;
    m.Name = it->second;
    return m;
  }
  void Create(entity::Machine&) const override {}
  void UpdateById(const entity::Machine&) const override {}
  utils::Err UpdateById(const entity::Machine&,
                        std::initializer_list<std::string_view>) const override {
    return {};
  }
  utils::Result<bool> PromotePendingKey(const entity::Machine&) const override { return false; }
  utils::Err DeleteWithDependents(std::uint64_t) const override { return {}; }
  utils::Result<std::int64_t> CountSealedElsewhere(std::string_view) const override {
    return std::int64_t{0};
  }
};

// gtest builds a new fixture for each test, so the recordings start out empty and machine 3 is the
// one that exists.
class MachineScriptAppTest : public ::testing::Test {
 protected:
  MachineScriptAppTest() { machines.names[3] = "web"; }

  // The business error's message, or "" when Save returned.
  std::string Save(std::uint64_t id, std::uint64_t machineId) {
    // Only BizError is turned into text; an exception of another type leaves this helper and fails
    // the test.
    entity::MachineScript s;
    s.Id = id;
    s.MachineId = machineId;
    s.Name = "s";
    try {
      app.Save(s);
    } catch (const biz::BizError& e) {
      return e.Error();
    }
    return "";
  }

  FakeScriptRepo scripts;
  FakeMachineRepo machines;
  // Declared after the fakes, because members are built in declaration order and the app needs
  // both; it is also destroyed before them.
  machineScriptApp app{scripts, machines};
};

// Id 0 must lead to a create and any other id here to an update. Machine 9999999 is saved without
// a lookup, while other machine ids are looked up first and a missing one stops the save. For {5,
// 0}, the lookup of 0 finds nothing, so the message comes back and no write is recorded.
TEST_F(MachineScriptAppTest, SaveChecksTheHostUnlessShared) {
  const struct {
    std::uint64_t id, machineId;
    std::string want;
    std::vector<std::uint64_t> lookups;
    std::vector<std::string> calls;
  } cases[] = {
      {0, 3, "", {3}, {"create s"}},      {5, 3, "", {3}, {"update 5"}},
      {0, 9999999, "", {}, {"create s"}}, {5, 9999999, "", {}, {"update 5"}},
      {0, 4, "该机器不存在", {4}, {}},    {5, 0, "该机器不存在", {0}, {}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so what the case before recorded must go first.
    scripts.calls.clear();
    machines.lookups.clear();
    machines.columns.clear();
    EXPECT_EQ(Save(c.id, c.machineId), c.want) << c.id << "/" << c.machineId;
    EXPECT_EQ(machines.lookups, c.lookups);
    // The lookup may ask for the name column alone. Without a lookup this loop has nothing to
    // check, and the comparison of lookups above covers that case.
    for (const auto& cols : machines.columns) EXPECT_EQ(cols, std::vector<std::string>{"Name"});
    EXPECT_EQ(scripts.calls, c.calls);
  }
}

TEST_F(MachineScriptAppTest, FailedSaveIsLoggedNotRaised) {
  // Must exist before the saves, so that their log lines are captured.
  testsupport::LogCapture log;
  scripts.failWrites = utils::Error{"Table 't_machine_script' doesn't exist"};
  // The empty string shows that Save returned normally although the repository refused the write.
  // Id 0 takes the create path and 5 the update path, which log different prefixes.
  EXPECT_EQ(Save(0, 3), "");
  EXPECT_EQ(Save(5, 3), "");
  const std::string text = log.Text();
  EXPECT_NE(text.find("保存脚本失败: Table 't_machine_script' doesn't exist"), std::string::npos)
      << text;
  EXPECT_NE(text.find("更新脚本失败: Table 't_machine_script' doesn't exist"), std::string::npos)
      << text;
}

TEST_F(MachineScriptAppTest, DeleteFailureRaisesWithTheCauseLogged) {
  // failWrites is still empty here, so this first call shows the plain path, which throws nothing.
  app.Delete(8);
  EXPECT_EQ(scripts.calls, std::vector<std::string>{"delete 8"});

  testsupport::LogCapture log;
  scripts.failWrites = utils::Error{"Lost connection"};
  try {
    app.Delete(9);
    // Without this line a Delete that throws nothing would pass unnoticed, since the check of the
    // message sits in the handler.
    ADD_FAILURE() << "no error";
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "删除失败");
  }
  EXPECT_NE(log.Text().find("删除失败: Lost connection"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace application
