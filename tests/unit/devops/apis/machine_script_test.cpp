/*
 * Checks the script handlers and the helpers they rest on: id parsing, the reading of run
 * parameters from the query, and the JSON of the form and the view. The handler tests go through
 * HandlerTest::Call, which builds a request, runs one handler and turns its outcome into a string.
 * Behind the handlers stand two fakes that record what reaches them, so a test can check both the
 * answer and the side effects. The request and its context stay in the fixture after Call, until
 * the next Call replaces them.
 */
#include "devops/apis/machine_script.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/utils/json_writer.h"
#include "base/web/context.h"
#include "devops/apis/form/machine_script_form.h"
#include "path_id_cases.h"

namespace apis {
namespace {

using Params = std::map<std::string, std::string>;

std::optional<std::uint64_t> ParseId(const std::string& text) {
  return idcases::IdOrRefused(ParseMachineScriptId, text, "scriptId错误");
}

TEST(MachineScriptIdTest, PositiveDecimalOnly) {
  // Unlike the shared signed table, negative ids are refused here: "-1" gives no id instead of
  // wrapping to a huge unsigned number. The largest accepted value is that of a signed 64-bit
  // integer, although the result is unsigned.
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"1", 1},
      {"12", 12},
      {"+5", 5},
      {"0012", 12},
      {"9223372036854775807", 9223372036854775807ULL},
      {"-1", std::nullopt},
      {"0", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775808", std::nullopt},  // beyond the range: not a number
  };
  for (const auto& c : cases) EXPECT_EQ(ParseId(c.text), c.id) << c.text;
}

TEST(RunParamsTest, TakesParamsKeysOnly) {
  // For a repeated key the first value wins: a=1 then a=2 leaves "1". An empty name, a missing "]"
  // or a prefix in other letter case drops the pair, while an empty value is kept.
  const struct {
    std::vector<std::pair<std::string, std::string>> query;
    Params want;
  } cases[] = {
      {{{"params[dir]", "/tmp"}, {"params[n]", "5"}}, {{"dir", "/tmp"}, {"n", "5"}}},
      {{{"params[a]", "1"}, {"params[a]", "2"}}, {{"a", "1"}}},
      {{{"params[]", "x"}, {"params[b", "x"}, {"param[c]", "x"}, {"xparams[d]", "x"}}, {}},
      {{{"Params[e]", "x"}, {"pageNum", "1"}, {"params", "x"}}, {}},
      // The name ends at the first "]"; what follows it is not part of it.
      {{{"params[f]g]", "1"}, {"params[h][i]", "2"}}, {{"f", "1"}, {"h", "2"}}},
      {{{"params[a b]", "x y"}, {"params[v]", ""}}, {{"a b", "x y"}, {"v", ""}}},
      {{{"params[[k]", "1"}}, {{"[k", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(RunParams(c.query), c.want);
}

TEST(RunParamsTest, RawAndEncodedBracketsInTheQuery) {
  // Brackets may arrive raw or percent-encoded, with hex digits in either case. Decoding happens
  // before RunParams sees the keys, and "+" in a value becomes a space.
  const struct {
    const char* target;
    Params want;
  } cases[] = {
      {"/run?params[dir]=/tmp", {{"dir", "/tmp"}}},
      {"/run?params%5Bdir%5D=%2Ftmp", {{"dir", "/tmp"}}},
      {"/run?params%5bdir%5d=/tmp&params[n]=a+b", {{"dir", "/tmp"}, {"n", "a b"}}},
      {"/run?token=t&params[q]=%27x%27%3B%20id", {{"q", "'x'; id"}}},
  };
  for (const auto& c : cases) {
    web::Context g(nullptr, "GET", c.target);
    EXPECT_EQ(RunParams(g.QueryAll()), c.want) << c.target;
  }
}

TEST(MachineScriptFormTest, LoggedWithFieldNamesAsKeys) {
  form::MachineScriptForm f;
  f.Id = 3;
  f.Name = "n";
  f.MachineId = 9999999;
  f.Type = -2;
  f.Description = "d";
  f.Script = "ls {{.dir}}";
  // The comparison is on the whole string, so the order of the keys is fixed as well as their
  // spelling.
  EXPECT_EQ(utils::json::ToJson(f),
            R"({"Id":3,"Name":"n","MachineId":9999999,"Type":-2,"Description":"d",)"
            R"("Script":"ls {{.dir}}"})");
}

TEST(MachineScriptVOTest, NullColumnsAreNull) {
  vo::MachineScriptVO row;
  row.Id = 4;
  row.MachineId = 3;
  row.Name = "x";
  // Columns that were never set come out as null and keep their keys, rather than being left out
  // or written as "" or 0.
  EXPECT_EQ(utils::json::ToJson(row),
            R"({"id":4,"name":"x","script":null,"type":null,"description":null,"machineId":3})");
}

// ---------------------------------------------------------------- handlers

struct FakeScripts final : application::IMachineScript {
  std::map<std::uint64_t, entity::MachineScript> rows;
  std::vector<std::uint64_t> deleted;
  std::vector<entity::MachineScript> saved;
  // The interface methods are const, so what they record must be mutable or, as in Delete and
  // Save, written through a const_cast. That cast is valid because the fixture's fake is not
  // itself a const object.
  mutable entity::MachineScript lastCondition;
  mutable model::PageParam lastPage;

  void Delete(std::uint64_t id) const override {
    const_cast<FakeScripts*>(this)->deleted.push_back(id);
  }
  std::optional<entity::MachineScript> GetById(
      std::uint64_t id, std::initializer_list<std::string_view>) const override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  utils::Err GetMachineScript(entity::MachineScript&,
                              std::initializer_list<std::string_view>) const override {
    return utils::Error{"unused"};
  }
  model::PageResult<vo::MachineScriptVO> GetPageList(
      const entity::MachineScript& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm>) const override {
    lastCondition = condition;
    lastPage = page;
    return {};
  }
  void Save(entity::MachineScript& script) const override {
    const_cast<FakeScripts*>(this)->saved.push_back(script);
  }
};

// A host service whose clients cannot be had: reaching it is itself a finding.
struct FakeMachines final : application::IMachine {
  mutable int getCliCalls = 0;
  std::optional<entity::Machine> GetById(std::uint64_t,
                                         std::initializer_list<std::string_view>) const override {
    return std::nullopt;
  }
  std::shared_ptr<machine::Cli> GetCli(std::uint64_t) const override {
    // Counted before the throw, so the attempt shows even though no client is ever returned.
    ++getCliCalls;
    throw biz::NewBizErr("获取客户端错误");
  }
  utils::Err GetMachine(entity::Machine&, std::initializer_list<std::string_view>) const override {
    return utils::Error{"unused"};
  }
  model::PageResult<vo::MachineVO> GetMachineList(
      const entity::Machine&, const model::PageParam&, std::initializer_list<model::OrderTerm>,
      const std::vector<std::uint64_t>*) const override {
    return {};
  }
  void Save(entity::Machine&) const override {}
};

entity::MachineScript Script(std::uint64_t id, std::uint64_t machineId, std::string text) {
  entity::MachineScript s;
  s.Id = id;
  s.MachineId = machineId;
  s.Name = "name" + std::to_string(id);
  s.Description = "desc";
  s.Script = std::move(text);
  return s;
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    // Rows 12 and 14 belong to machine 3, and 14 has an unclosed template action. Row 13 carries
    // machine id 9999999, which lets other machines run it too.
    scripts.rows[12] = Script(12, 3, "ls {{.dir}}");
    scripts.rows[13] = Script(13, 9999999, "uptime");
    scripts.rows[14] = Script(14, 3, "echo {{.name");
    api.MachineScriptApp = &scripts;
    api.MachineApp = &machines;
  }

  // Runs a handler on a request with those path parameters; the business error's
  // message, "server error: <text>" for any other failure, or "" on success.
  std::string Call(void (MachineScript::*handler)(ctx::ReqCtx&) const, std::string machineId,
                   std::string scriptId, std::string target = "/x", std::string body = {}) {
    // The context is owned by the fixture because rc keeps a raw pointer to it, and because tests
    // read its status after Call returns.
    g = std::make_unique<web::Context>(nullptr, "GET", target);
    std::vector<std::pair<std::string, std::string>> path{{"machineId", machineId}};
    // An empty scriptId leaves the parameter out of the path altogether, as for routes that have
    // none.
    if (!scriptId.empty()) path.emplace_back("scriptId", scriptId);
    g->SetParams(std::move(path));
    g->SetBody(std::move(body), false);
    // Starting from a fresh context keeps a ReqParam recorded by an earlier call from showing up
    // in this one.
    rc = ctx::ReqCtx{};
    rc.GinCtx = g.get();
    auto account = std::make_shared<model::LoginAccount>();
    account->Id = 7;
    account->Username = "admin";
    rc.LoginAccount = account;
    try {
      (api.*handler)(rc);
    } catch (const biz::BizError& e) {
      // Business errors are caught first and returned bare; the handler below adds the prefix that
      // tells other failures apart.
      return e.Error();
    } catch (const std::exception& e) {
      return std::string("server error: ") + e.what();
    }
    return "";
  }

  FakeScripts scripts;
  FakeMachines machines;
  MachineScript api;
  std::unique_ptr<web::Context> g;
  ctx::ReqCtx rc;
};

TEST_F(HandlerTest, RunRefusesBeforeReachingTheHost) {
  // Each row fails at a different check: the ids, the lookup of the script, its owner, then the
  // template. Script 12 exists but belongs to machine 3, so machine 4 is refused. Script 14 passes
  // the owner check and fails while its text is parsed.
  const struct {
    std::string machineId, scriptId;
    std::string want;
  } cases[] = {
      {"3", "-1", "scriptId错误"},
      {"3", "0", "scriptId错误"},
      {"3", "x", "scriptId错误"},
      {"0", "12", "machineId错误"},
      {"abc", "12", "machineId错误"},
      {"3", "99", "该脚本不存在"},
      {"4", "12", "该脚本不属于该机器"},
      {"3", "14", "server error: template: tmpl:1: unclosed action"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(&MachineScript::RunMachineScript, c.machineId, c.scriptId), c.want)
        << c.machineId << "/" << c.scriptId;
    // A refused run must leave nothing recorded as its request parameter.
    EXPECT_TRUE(rc.ReqParam.IsBlankValue());
  }
  // Checked after the whole table: even the template error has to come before a client is asked
  // for.
  EXPECT_EQ(machines.getCliCalls, 0);
}

TEST_F(HandlerTest, RunOwnAndSharedScriptsReachesTheHost) {
  // The client error is the expected result here, since it shows that all earlier checks passed.
  // Machine 4 may run script 13 because that one is shared.
  EXPECT_EQ(Call(&MachineScript::RunMachineScript, "3", "12", "/x?params[dir]=/tmp"),
            "获取客户端错误");
  EXPECT_EQ(Call(&MachineScript::RunMachineScript, "4", "13"), "获取客户端错误");
  EXPECT_EQ(machines.getCliCalls, 2);
}

TEST_F(HandlerTest, DeleteRecordsTheScriptItRemoves) {
  EXPECT_EQ(Call(&MachineScript::DeleteMachineScript, "1", "99"), "该脚本不存在");
  // For an unknown id nothing is recorded and Delete is not called.
  EXPECT_TRUE(rc.ReqParam.IsBlankValue());
  EXPECT_TRUE(scripts.deleted.empty());

  // Any machine id in the path will do.
  EXPECT_EQ(Call(&MachineScript::DeleteMachineScript, "abc", "12"), "");
  // The record holds the row's name, description and text, which have to be read before the row is
  // deleted.
  EXPECT_EQ(rc.ReqParam.String(), "[scriptId: 12, name: name12, desc: desc, script: ls {{.dir}}]");
  EXPECT_EQ(scripts.deleted, std::vector<std::uint64_t>{12});
}

TEST_F(HandlerTest, SaveCopiesTheFormAndRecordsIt) {
  // The keys are in mixed case on purpose of the match: "NAME" and "machineid" still fill Name and
  // MachineId.
  const std::string body =
      R"({"id":12,"NAME":"n","machineid":3,"Type":2,"description":"d","script":"uptime"})";
  EXPECT_EQ(Call(&MachineScript::SaveMachineScript, "abc", "", "/x", body), "");
  ASSERT_EQ(scripts.saved.size(), 1u);
  const entity::MachineScript& s = scripts.saved[0];
  EXPECT_EQ(s.Id, 12u);
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.MachineId, 3u);
  EXPECT_EQ(s.Type, 2);
  EXPECT_EQ(s.Description, "d");
  EXPECT_EQ(s.Script, "uptime");
  // The modifier comes from the login account that Call sets up, not from the body.
  EXPECT_EQ(s.ModifierId, 7u);
  EXPECT_EQ(s.Modifier, "admin");
  EXPECT_TRUE(s.UpdateTime.has_value());
  EXPECT_FALSE(s.CreateTime.has_value());  // an update keeps the creation fields
  EXPECT_EQ(utils::json::ToJson(*rc.ReqParam.Get<form::MachineScriptForm>()),
            R"({"Id":12,"Name":"n","MachineId":3,"Type":2,"Description":"d","Script":"uptime"})");

  // A string where Type needs a number fails with status 400, and the count of saved scripts stays
  // at one.
  EXPECT_NE(Call(&MachineScript::SaveMachineScript, "1", "", "/x", R"({"Type":"x"})"), "");
  EXPECT_EQ(g->StatusCode(), 400);
  EXPECT_EQ(scripts.saved.size(), 1u);
}

TEST_F(HandlerTest, ListAsksForExactlyThatMachine) {
  EXPECT_EQ(Call(&MachineScript::MachineScripts, "9999999", "", "/x?pageNum=2&pageSize=5"), "");
  // The condition holds the id from the path, and the page values come from the query.
  EXPECT_EQ(scripts.lastCondition.MachineId, 9999999u);
  EXPECT_EQ(scripts.lastPage.PageNum, 2);
  EXPECT_EQ(scripts.lastPage.PageSize, 5);
  EXPECT_EQ(Call(&MachineScript::MachineScripts, "0", ""), "machineId错误");
}

}  // namespace
}  // namespace apis
