/*
 * Checks describe_file on hand-made headers: which size header wins, how malformed numbers read,
 * when a folder is recognised, and which metadata headers survive.
 */
#include "orv_pel_sdk/file_io.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

using platform::http::Headers;

TEST(PelFileDescriptionTest, HeaderRules) {
  struct Case {
    Headers headers;
    bool head;
    std::int64_t size;
    std::uint64_t crc;
    bool folder;
  };
  // 18446744073709551616 is 2^64, one more than a uint64 holds, so it reads as 0. The
  // "x-pel-is-folder" pair shows that this name counts only for a head answer.
  const std::vector<Case> cases = {
      {{{"x-pel-file-size", "abc"}, {"content-length", "10"}}, false, 0, 0, false},
      {{{"content-length", "10"}}, false, 10, 0, false},
      {{{"x-pel-file-size", "+7"}, {"x-pel-file-hash-crc64-ecma", "+42"}}, false, 7, 42, false},
      {{{"x-pel-file-hash-crc64-ecma", "-1"}}, false, 0, 0, false},
      {{{"x-pel-file-hash-crc64-ecma", "18446744073709551616"}}, false, 0, 0, false},
      {{{"x-pel-file-is-folder", "True"}}, false, 0, 0, false},
      {{{"x-pel-is-folder", "true"}}, true, 0, 0, true},
      {{{"x-pel-is-folder", "true"}}, false, 0, 0, false},
      {{{"x-pel-file-is-folder", "true"}}, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    const FileDescription d = describe_file(c.headers, c.head);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.crc64, c.crc);
    EXPECT_EQ(d.is_folder, c.folder);
  }
}

TEST(PelFileDescriptionTest, UserMetadataFromPrintableHeaders) {
  // "X-Pel-Meta-A" lowers to the same key as the first header and comes later, so "2" wins. The
  // bytes C3 A9 are not printable, which drops "b", and "x-pel-meta" is one character shorter than
  // the prefix.
  const Headers headers{{"x-pel-meta-a", "1"}, {"x-pel-meta-", "empty key"}, {"X-Pel-Meta-A", "2"},
                        {"x-pel-meta-b", "caf\xC3\xA9"}, {"x-pel-meta", "short"}};
  const auto meta = describe_file(headers, false).meta;
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"a", "2"}, {"", "empty key"}}));
}

}  // namespace
}  // namespace orv_pel_sdk
