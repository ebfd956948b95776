/*
 * Pins the edge cases of the text helpers: a prefix that is missing, empty or the whole key, a key
 * that ends in a slash or is empty, and header names that differ only in case.
 */
#include "kivnativeclient_core/common/text.h"

#include <gtest/gtest.h>

namespace kivnativeclient_core::common {
namespace {

TEST(CommonTextTest, StripPrefix) {
  EXPECT_EQ(strip_prefix("a/", "a/b"), "b");
  EXPECT_EQ(strip_prefix("x/", "a/b"), "a/b");
  EXPECT_EQ(strip_prefix("", "a/b"), "a/b");
  EXPECT_EQ(strip_prefix("a/b", "a/b"), "");
}

TEST(CommonTextTest, BaseName) {
  EXPECT_EQ(base_name("a/b/c"), "c");
  EXPECT_EQ(base_name("c"), "c");
  EXPECT_EQ(base_name("a/b/"), "");
  EXPECT_EQ(base_name(""), "");
}

TEST(CommonTextTest, HeaderValueOrEmptyIsCaseSensitive) {
  const std::map<std::string, std::string> map{{"ETag", "\"abc\""}};
  EXPECT_EQ(header_value_or_empty(map, "ETag"), "\"abc\"");
  EXPECT_EQ(header_value_or_empty(map, "etag"), "");
}

}  // namespace
}  // namespace kivnativeclient_core::common
