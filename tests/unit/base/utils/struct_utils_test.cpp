#include "base/utils/struct_utils.h"

#include <gtest/gtest.h>

#include "base/utils/datetime.h"

namespace copytest {

// Shaped like the base entity every record embeds.
struct Base {
  std::uint64_t Id = 0;
  utils::OptDateTime CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id, CreateTime, CreatorId, Creator))

struct Detail {
  std::int64_t Level = 0;
  std::string Label;
};
BOOST_DESCRIBE_STRUCT(Detail, (), (Level, Label))

struct DetailForm {
  std::int32_t Level = 0;
  std::string Label;
  std::string Unused;
};
BOOST_DESCRIBE_STRUCT(DetailForm, (), (Level, Label, Unused))

struct Entity : Base {
  std::string Name;
  std::uint16_t Port = 0;
  std::int32_t Weight = 0;
  std::shared_ptr<std::string> Note;
  std::string Desc;
  std::shared_ptr<Detail> More;
  std::vector<std::uint8_t> Raw;
};
BOOST_DESCRIBE_STRUCT(Entity, (Base), (Name, Port, Weight, Note, Desc, More, Raw))

struct Form {
  std::uint64_t Id = 0;
  std::string Name;
  std::int32_t Port = 0;
  double Weight = 0;
  std::shared_ptr<std::string> Note;
  std::shared_ptr<std::string> Desc;
  DetailForm More;
  std::string Raw;
  std::string Extra;  // nothing of that name on the other side
};
BOOST_DESCRIBE_STRUCT(Form, (), (Id, Name, Port, Weight, Note, Desc, More, Raw, Extra))

// An own field shadows the base's field of the same name.
struct Shadow : Base {
  std::int64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Shadow, (Base), (Id))

struct Left {
  std::string Tag;
};
BOOST_DESCRIBE_STRUCT(Left, (), (Tag))
struct Right {
  std::string Tag;
};
BOOST_DESCRIBE_STRUCT(Right, (), (Tag))
// Tag occurs twice at the same depth: the name finds nothing.
struct Both : Left, Right {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Both, (Left, Right), (Name))

struct Tagged {
  std::string Tag;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Tagged, (), (Tag, Name))

}  // namespace copytest

namespace utils {
namespace {

using namespace copytest;

TEST(Copy, FormIntoEntityByName) {
  struct Case {
    std::uint64_t id;
  } cases[] = {{0}, {7}};
  for (const auto& c : cases) {
    Form form;
    form.Id = c.id;
    form.Name = "web-1";
    form.Port = 22;
    form.Extra = "x";
    Entity e;
    EXPECT_EQ(Copy(&e, form), std::nullopt);
    EXPECT_EQ(e.Id, c.id);  // lands in the base's Id
    EXPECT_EQ(e.Name, "web-1");
    EXPECT_EQ(e.Port, 22);
    EXPECT_EQ(e.CreateTime, std::nullopt);
    EXPECT_EQ(e.CreatorId, 0u);
    EXPECT_EQ(e.Creator, "");
  }
}

TEST(Copy, ConvertsNumbersAndTexts) {
  Form form;
  form.Port = 70000;   // wraps in 16 bits
  form.Weight = -2.9;  // truncates toward zero
  form.Raw = "ab";     // text into bytes
  Entity e;
  ASSERT_EQ(Copy(&e, form), std::nullopt);
  EXPECT_EQ(e.Port, static_cast<std::uint16_t>(70000));
  EXPECT_EQ(e.Weight, -2);
  EXPECT_EQ(e.Raw, (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST(Copy, DestinationMustBeReachedThroughAReference) {
  Form form;
  form.Name = "new";
  Entity e;
  e.Name = "old";
  Entity* null = nullptr;
  const Entity* readOnly = &e;
  std::optional<Entity> empty;
  EXPECT_EQ(Copy(e, form)->Text, "copy to value is unaddressable");
  EXPECT_EQ(Copy(null, form)->Text, "copy to value is unaddressable");
  EXPECT_EQ(Copy(readOnly, form)->Text, "copy to value is unaddressable");
  EXPECT_EQ(Copy(empty, form)->Text, "copy to value is unaddressable");
  EXPECT_EQ(e.Name, "old");
  EXPECT_FALSE(empty.has_value());
}

TEST(Copy, NullSourceCopiesNothing) {
  Entity e;
  e.Name = "keep";
  EXPECT_EQ(Copy(&e, std::shared_ptr<Form>{}), std::nullopt);
  EXPECT_EQ(Copy(&e, static_cast<const Form*>(nullptr)), std::nullopt);
  EXPECT_EQ(e.Name, "keep");
}

TEST(Copy, ReferenceFields) {
  // Null into a reference clears it; null into a plain field leaves it.
  {
    Form form;
    Entity e;
    e.Note = std::make_shared<std::string>("old");
    e.Desc = "old";
    ASSERT_EQ(Copy(&e, form), std::nullopt);
    EXPECT_EQ(e.Note, nullptr);
    EXPECT_EQ(e.Desc, "old");
  }
  // A null destination reference gets a value of its own; a plain field takes the
  // referenced value.
  {
    Form form;
    form.Note = std::make_shared<std::string>("n");
    form.Desc = std::make_shared<std::string>("d");
    Entity e;
    ASSERT_EQ(Copy(&e, form), std::nullopt);
    ASSERT_NE(e.Note, nullptr);
    EXPECT_EQ(*e.Note, "n");
    EXPECT_NE(e.Note.get(), form.Note.get());
    EXPECT_EQ(e.Desc, "d");
  }
}

TEST(Copy, NestedRecordOfAnotherTypeByName) {
  Form form;
  form.More.Level = 3;
  form.More.Label = "deep";
  Entity e;
  ASSERT_EQ(Copy(&e, form), std::nullopt);
  ASSERT_NE(e.More, nullptr);
  EXPECT_EQ(e.More->Level, 3);
  EXPECT_EQ(e.More->Label, "deep");
}

TEST(Copy, ShallowestNameWinsAndTiesFindNothing) {
  Form form;
  form.Id = 5;
  Shadow s;
  ASSERT_EQ(Copy(&s, form), std::nullopt);
  EXPECT_EQ(s.Id, 5);
  EXPECT_EQ(s.Base::Id, 0u);

  Tagged t{"t", "n"};
  Both b;
  ASSERT_EQ(Copy(&b, t), std::nullopt);
  EXPECT_EQ(b.Name, "n");
  EXPECT_EQ(b.Left::Tag, "");
  EXPECT_EQ(b.Right::Tag, "");
}

TEST(Copy, ListsOfRecords) {
  auto form = [](std::string name) {
    Form f;
    f.Name = std::move(name);
    return f;
  };
  std::vector<std::shared_ptr<Form>> src{std::make_shared<Form>(form("a")), nullptr,
                                         std::make_shared<Form>(form("c"))};
  std::vector<std::shared_ptr<Entity>> refs;
  ASSERT_EQ(Copy(&refs, src), std::nullopt);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0]->Name, "a");
  EXPECT_EQ(refs[1]->Name, "");  // zero record for the null element
  EXPECT_EQ(refs[2]->Name, "c");

  std::vector<Entity> values;
  ASSERT_EQ(Copy(&values, std::vector<Form>{form("x"), form("y")}), std::nullopt);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].Name, "y");

  // A single record into a list appends one.
  ASSERT_EQ(Copy(&values, form("z")), std::nullopt);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2].Name, "z");
}

TEST(Copy, PlainValues) {
  int i = 1;
  ASSERT_EQ(Copy(&i, 5), std::nullopt);
  EXPECT_EQ(i, 5);
  // Other types than the destination's are not assigned as a whole.
  std::int64_t wide = 1;
  ASSERT_EQ(Copy(&wide, 5), std::nullopt);
  EXPECT_EQ(wide, 1);
  std::vector<int> list;
  ASSERT_EQ(Copy(&list, std::vector<int>{1, 2}), std::nullopt);
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace utils
