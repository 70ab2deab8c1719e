#include "base/model/view_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/model.h"
#include "base/utils/datetime.h"
#include "base/utils/json_writer.h"

namespace viewtest {

// A stored row: base fields first, nullable columns as optionals, one field no view shows.
struct Row : model::Model {
  std::optional<std::string> Name;
  std::int64_t Port = 0;
  std::optional<std::int64_t> ExitStatus;
  std::string Secret;
};
BOOST_DESCRIBE_STRUCT(Row, (model::Model), (Name, Port, ExitStatus, Secret))

// Its list view: its own order and types, every field nullable.
struct View {
  std::optional<std::int64_t> Id;
  std::optional<std::int64_t> Port;
  std::optional<std::string> Name;
  utils::OptDateTime CreateTime;
  std::optional<std::int64_t> ExitStatus;
  std::optional<std::string> Creator;
};
BOOST_DESCRIBE_STRUCT(View, (), (Id, Port, Name, CreateTime, ExitStatus, Creator))

// A view of plain fields, as detail answers are.
struct PlainView {
  std::uint64_t Id = 0;
  std::string Name;
  std::int32_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(PlainView, (), (Id, Name, Port))

struct ViewWithAStranger {
  std::optional<std::string> Name;
  std::optional<std::string> Nickname;
};
BOOST_DESCRIBE_STRUCT(ViewWithAStranger, (), (Name, Nickname))

}  // namespace viewtest

namespace {

using viewtest::PlainView;
using viewtest::Row;
using viewtest::View;

static_assert(model::detail::NamesCovered<View, Row>());
static_assert(model::detail::NamesCovered<PlainView, Row>());
// A view field the row does not have is refused at compile time.
static_assert(!model::detail::NamesCovered<viewtest::ViewWithAStranger, Row>());

Row MakeRow(std::uint64_t id, std::optional<std::string> name, std::int64_t port,
            std::optional<std::int64_t> exit, bool created) {
  Row r;
  r.Id = id;
  r.Name = std::move(name);
  r.Port = port;
  r.ExitStatus = exit;
  r.Secret = "s3cret";
  r.Creator = "admin";
  if (created) r.CreateTime = utils::DateTime{1, 0};
  return r;
}

TEST(ViewOf, CopiesByNameKeepingNulls) {
  struct Case {
    Row row;
    std::string view;   // JSON of View
    std::string plain;  // JSON of PlainView
  };
  const Case cases[] = {
      {MakeRow(7, "web", 22, 0, true),
       R"({"id":7,"port":22,"name":"web","createTime":"1970-01-01T00:00:00.000001Z",)"
       R"("exitStatus":0,"creator":"admin"})",
       R"({"id":7,"name":"web","port":22})"},
      // Null columns stay null in the view and read as empty in a plain one.
      {MakeRow(8, std::nullopt, 0, std::nullopt, false),
       R"({"id":8,"port":0,"name":null,"createTime":null,"exitStatus":null,"creator":"admin"})",
       R"({"id":8,"name":"","port":0})"},
      // Numbers are cast across widths and signs.
      {MakeRow(18446744073709551615u, "", -1, -2, false),
       R"({"id":-1,"port":-1,"name":"","createTime":null,"exitStatus":-2,"creator":"admin"})",
       R"({"id":18446744073709551615,"name":"","port":-1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::json::ToJson(model::ViewOf<View>(c.row)), c.view);
    EXPECT_EQ(utils::json::ToJson(model::ViewOf<PlainView>(c.row)), c.plain);
  }
}

TEST(PageOf, KeepsTotalOrderAndAnAbsentList) {
  struct Case {
    model::PageResult<Row> rows;
    std::string json;
  };
  model::PageResult<Row> two;
  two.Total = 12;
  two.List.emplace();
  two.List->push_back(MakeRow(9, "b", 2, std::nullopt, false));
  two.List->push_back(MakeRow(3, "a", 1, 0, false));
  model::PageResult<Row> unreadable;
  unreadable.Total = 5;
  model::PageResult<Row> none;
  none.List.emplace();
  const Case cases[] = {
      {two, R"({"total":12,"list":[{"id":9,"name":"b","port":2},{"id":3,"name":"a","port":1}]})"},
      {unreadable, R"({"total":5,"list":null})"},
      {none, R"({"total":0,"list":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::json::ToJson(model::PageOf<PlainView>(c.rows)), c.json);
  }
}

}  // namespace
