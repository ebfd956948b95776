/*
 * Checks the percent encoder, the decoder and the character set against fixed inputs. The encoder
 * cases run as a parameterised suite, one test per row, while the decoder loops over a table
 * inside one test and prints the failing input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/url/percent.h"

namespace platform::url {
namespace {

// `keep_slash` selects the set: with it "a/b" keeps its slash, without it the slash becomes "%2F".
struct EncodeCase {
  std::string text;
  bool keep_slash;
  std::string encoded;
};

class PercentEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PercentEncode, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(percent_encode(c.text, c.keep_slash ? kUnreservedAndSlash : kUnreserved), c.encoded);
}

// The last row passes an explicit length because a plain literal would end at its leading NUL
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    ::testing::Values(EncodeCase{"", false, ""}, EncodeCase{"a/b c~", true, "a/b%20c~"},
                      EncodeCase{"a/b c~", false, "a%2Fb%20c~"}, EncodeCase{"+", false, "%2B"},
                      EncodeCase{"*", false, "%2A"}, EncodeCase{"\n\t", false, "%0A%09"},
                      EncodeCase{"\xE4\xB8\xAD", true, "%E4%B8%AD"},
                      EncodeCase{"AZaz09-._~", false, "AZaz09-._~"},
                      EncodeCase{"dir/a b.txt", true, "dir/a%20b.txt"},
                      EncodeCase{"?#[]@!$&'()=:;,%", true,
                                 "%3F%23%5B%5D%40%21%24%26%27%28%29%3D%3A%3B%2C%25"},
                      EncodeCase{std::string("\0\xFF", 2), false, "%00%FF"}));

// The constexpr variable makes the compiler itself prove that sets can be combined at compile
// time. The final check uses a set without letters, so even "a" is escaped.
TEST(AsciiSet, ComposesAndIgnoresNonAscii) {
  constexpr AsciiSet set = kUnreserved.with("/\xC3");
  EXPECT_TRUE(set.contains('/'));
  EXPECT_TRUE(set.contains('~'));
  EXPECT_FALSE(set.contains('\xC3'));
  EXPECT_FALSE(kUnreserved.contains('/'));
  EXPECT_EQ(percent_encode("\xC3\xA9", set), "%C3%A9");
  EXPECT_EQ(percent_encode("a=b&c", AsciiSet("=&")), "%61=%62&%63");
}

// In "%%41" the first "%" has no two digits after it and is copied, then "%41" decodes to "A".
TEST(PercentDecode, Table) {
  const std::pair<const char*, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%zz", "%zz"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xFF"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%2f%2F", "//"},
      {"attachment%3B%20filename%3Da.txt", "attachment; filename=a.txt"},
      {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace platform::url
