/*
 * Runs whole texts through parse() and checks the resulting tree, the nesting limit, the error
 * messages and the text the writer makes of a tree.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace platform::json {
namespace {

TEST(Value, ParsesEveryKindAndKeepsTheLaterDuplicate) {
  auto v = parse(R"({"a":[null,true,false,-1,2,1.5,"s"],"b":{"x":1,"x":2}})");
  ASSERT_TRUE(v) << v.error().to_string();
  const Array* a = v->find("a")->as_array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 7u);
  EXPECT_TRUE((*a)[0].is_null());
  // Comparing the variants checks the kind as well as the value.
  EXPECT_EQ((*a)[1].data, (Value{true}).data);
  EXPECT_EQ(std::get<std::int64_t>((*a)[3].data), -1);
  EXPECT_EQ(std::get<std::uint64_t>((*a)[4].data), 2u);
  EXPECT_EQ(std::get<double>((*a)[5].data), 1.5);
  EXPECT_EQ(*(*a)[6].as_string(), "s");
  EXPECT_EQ(std::get<std::uint64_t>(v->find("b")->find("x")->data), 2u);
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(Value, NestingCountsAgainstTheBudget) {
  // The budget starts at 128 and enter() refuses at 1, so 127 brackets open and the 128th fails,
  // reported at its own column.
  EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
  auto err = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

TEST(Value, MalformedInput) {
  EXPECT_EQ(parse("[1,]").error().message, "trailing comma");
  EXPECT_EQ(parse("{\"a\":1,}").error().message, "trailing comma");
  EXPECT_EQ(parse("[1] 2").error().message, "trailing characters");
  EXPECT_EQ(parse("{\"a\"}").error().message, "expected `:`");
  EXPECT_EQ(parse("").error().message, "EOF while parsing a value");
}

TEST(Value, WritesBackCompact) {
  auto v = parse(R"( { "b" : [ 1 , -2 , 1.5 , "x\n" ] , "a" : { } , "c": null } )");
  ASSERT_TRUE(v);
  std::string out;
  Writer w(out);
  ASSERT_TRUE(w.value(*v));
  // Members come out in key order, not input order, since an object is a sorted map; the spaces
  // are gone.
  EXPECT_EQ(out, R"({"a":{},"b":[1,-2,1.5,"x\n"],"c":null})");
}

}  // namespace
}  // namespace platform::json
