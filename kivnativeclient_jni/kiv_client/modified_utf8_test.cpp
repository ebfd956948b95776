#include "kivnativeclient_jni/kiv_client/modified_utf8.h"

#include <gtest/gtest.h>

namespace kivnativeclient_jni::kiv_client {
namespace {

using namespace std::string_literals;

struct Case {
  std::string utf8;
  std::string modified;
};

// Both directions over the forms that differ between the encodings.
TEST(ModifiedUtf8Test, ConvertsNulAndSupplementaryCharacters) {
  const Case cases[] = {
      {"plain", "plain"},
      {"a\0b"s,
       "a\xC0\x80"
       "b"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},      // é €
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},      // U+1F600
      {"x\xF4\x8F\xBF\xBFy", "x\xED\xAF\xBF\xED\xBF\xBFy"},  // U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_modified_utf8(c.utf8), c.modified);
    EXPECT_EQ(modified_utf8_to_utf8(c.modified), c.utf8);
  }
}

TEST(ModifiedUtf8Test, InvalidInputBecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A lone surrogate and a truncated sequence read from the JVM side.
  EXPECT_EQ(modified_utf8_to_utf8("a\xED\xA0\xBD"
                                  "b"),
            "a" + fffd + "b");
  EXPECT_EQ(modified_utf8_to_utf8("\xE2\x82"), fffd + fffd);
  // Invalid UTF-8 never reaches NewStringUTF: bad bytes, overlong forms, surrogates.
  EXPECT_EQ(utf8_to_modified_utf8("\xFF"), fffd);
  EXPECT_EQ(utf8_to_modified_utf8("\xC0\x80"), fffd + fffd);
  EXPECT_EQ(utf8_to_modified_utf8("\xED\xA0\x80"), fffd + fffd + fffd);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
