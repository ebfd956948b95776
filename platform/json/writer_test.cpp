/*
 * Checks the exact text the writer produces: comma placement in nested containers, string escapes
 * with a round trip through the parser, and calls that fail without touching the buffer. Documents
 * are built through the public calls and compared as whole strings.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace platform::json {
namespace {

TEST(Writer, CompactWithCommasPlaced) {
  std::string out;
  Writer w(out);
  ASSERT_TRUE(w.begin_object());
  ASSERT_TRUE(w.key("tags"));
  ASSERT_TRUE(w.begin_array());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.begin_object());
    ASSERT_TRUE(w.key("k"));
    ASSERT_TRUE(w.int64(-i));
    ASSERT_TRUE(w.key("b"));
    ASSERT_TRUE(w.boolean(i == 1));
    ASSERT_TRUE(w.end_object());
  }
  ASSERT_TRUE(w.end_array());
  ASSERT_TRUE(w.key("n"));
  ASSERT_TRUE(w.null());
  ASSERT_TRUE(w.key("u"));
  // 2^64 - 1, the largest unsigned value, which a signed 64-bit integer could not hold.
  ASSERT_TRUE(w.uint64(18446744073709551615u));
  ASSERT_TRUE(w.key("e"));
  ASSERT_TRUE(w.begin_array());
  ASSERT_TRUE(w.end_array());
  ASSERT_TRUE(w.end_object());
  EXPECT_EQ(
      out,
      R"({"tags":[{"k":0,"b":false},{"k":-1,"b":true}],"n":null,"u":18446744073709551615,"e":[]})");
}

TEST(Writer, StringEscapes) {
  std::string out;
  Writer w(out);
  ASSERT_TRUE(w.string(std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80")));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"");
  // What is written reads back unchanged.
  auto back = parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->as_string(),
            std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80"));
}

TEST(Writer, RefusesWhatJsonCannotCarry) {
  std::string out;
  Writer w(out);
  EXPECT_EQ(w.string("\xFF").error().message, "invalid UTF-8 in string");
  EXPECT_FALSE(w.number(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
  // A refused text leaves nothing half-written: the document stays valid.
  std::string doc;
  Writer w3(doc);
  ASSERT_TRUE(w3.begin_object());
  ASSERT_TRUE(w3.key("a"));
  ASSERT_TRUE(w3.string("x"));
  // The text ends inside a two-byte sequence. Key and string are refused in a row, yet the next
  // key still gets exactly one comma, because each refusal cuts its own comma off again.
  EXPECT_FALSE(w3.key("b\xC3"));
  EXPECT_FALSE(w3.string("ok\xFF"));
  ASSERT_TRUE(w3.key("c"));
  ASSERT_TRUE(w3.string("y"));
  ASSERT_TRUE(w3.end_object());
  EXPECT_EQ(doc, "{\"a\":\"x\",\"c\":\"y\"}");
  std::string ok;
  Writer w2(ok);
  ASSERT_TRUE(w2.begin_array());
  // 2 converts to "2" and gets ".0" added; 0.25 already has its point.
  ASSERT_TRUE(w2.number(2));
  ASSERT_TRUE(w2.number(0.25));
  ASSERT_TRUE(w2.end_array());
  EXPECT_EQ(ok, "[2.0,0.25]");
}

}  // namespace
}  // namespace platform::json
