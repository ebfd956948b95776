/*
 * Checks the text helpers against literal inputs and expected results, with most non-ASCII input
 * spelled as hex bytes so that malformed sequences can be written too. Several tests rely on more
 * than one helper: debug_str labels failing validation cases, and the round trip feeds decoded
 * code points back into the encoder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/debug.h"
#include "platform/text/os_error.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"

namespace platform::text {
namespace {

TEST(Utf8, ValidationReportsPositionAndLength) {
  struct Case {
    std::string text;
    std::optional<std::string> message;
  };
  // Some literals are split after a hex escape because a following "a" is itself a hex digit and
  // would be read as part of the escape.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xE4\xB8", "incomplete utf-8 byte sequence from index 2"},
      {"\xE4\xB8"
       "a",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98"
       "a",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    const auto err = validate_utf8(c.text);
    // The fatal assertion ends the test on a mismatch, so an empty c.message is never dereferenced
    // below.
    ASSERT_EQ(err.has_value(), c.message.has_value()) << debug_str(c.text);
    if (err) {
      EXPECT_EQ(err->message(), *c.message);
    }
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  std::string back;
  std::vector<char32_t> cps;
  // The header has no increment because the step is the decoded length, here 1, 2, 3 and 4 bytes
  // in turn.
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decode_utf8_at(text, pos);
    cps.push_back(cp.value);
    append_utf8(back, cp.value);
    pos += cp.length;
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}));
  EXPECT_EQ(back, text);
  EXPECT_EQ(decode_utf8_at("\xFF", 0).value, U'\uFFFD');
  // A truncated three-byte sequence still consumes one byte, so a walk over it yields one
  // replacement character per byte.
  EXPECT_EQ(decode_utf8_at("\xE4\xB8", 0).length, 1U);
}

TEST(Ascii, FoldingLeavesOtherBytes) {
  EXPECT_EQ(to_ascii_lower("X-Kiv-Hash-\xC3\x89"), "x-kiv-hash-\xC3\x89");
  EXPECT_EQ(to_ascii_upper("etag-\xC3\xA9"), "ETAG-\xC3\xA9");
  EXPECT_TRUE(eq_ignore_ascii_case("X-Kiv-Hash-Crc32c", "x-kiv-hash-crc32c"));
  EXPECT_FALSE(eq_ignore_ascii_case("x-kiv", "x-kiv-"));
  // These are U+00C9 and U+00E9, two cases of one letter, which stay different because only A-Z is
  // folded.
  EXPECT_FALSE(eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("X-Kiv-Meta-a", "x-kiv-meta-"));
}

TEST(Trim, UnicodeWhitespace) {
  EXPECT_EQ(trim_whitespace(" \t123\r\n"), "123");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80"
                            "5\xC2\xA0"),
            "5");                                                    // U+3000, U+00A0
  EXPECT_EQ(trim_whitespace("\xE2\x80\x83x y\xE2\x80\xA8"), "x y");  // U+2003, U+2028
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace(""), "");
  // The space goes, then the bad byte stops the trim and is kept.
  EXPECT_EQ(trim_whitespace("\xFF "), "\xFF");
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8B"
                            "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not white space
  EXPECT_EQ(trim_chars("\t 42 \t", " \t"), "42");
  EXPECT_EQ(trim_chars(" \t", " \t"), "");
}

TEST(Trim, TrailingSlashesOfAnEndpoint) {
  // Repeated slashes go too, and a lone slash leaves an empty text. The slashes after the scheme
  // survive because other characters follow them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h:1/", "http://h:1"},     {"http://h:1//", "http://h:1"},
      {"http://h:1", "http://h:1"},      {"https://h/", "https://h"},
      {"127.0.0.1:80/", "127.0.0.1:80"}, {"/", ""},
  };
  for (const auto& [endpoint, trimmed] : cases)
    EXPECT_EQ(trim_trailing_slashes(endpoint), trimmed) << endpoint;
}

TEST(Debug, QuotesAndEscapes) {
  EXPECT_EQ(debug_str("abc"), R"("abc")");
  EXPECT_EQ(debug_str("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length keeps the NUL, at which construction from a plain C string would stop.
  EXPECT_EQ(debug_str(std::string("\t\r\n\0", 4)), R"("\t\r\n\u{0}")");
  EXPECT_EQ(debug_str("\x01\x7F"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(debug_str("it's \xE4\xB8\xAD"), "\"it's \xE4\xB8\xAD\"");
  EXPECT_EQ(debug_str("\xE2\x80\x8B"), R"("\u{200b}")");
  // A bad byte appears as the three UTF-8 bytes of U+FFFD, not as an escape.
  EXPECT_EQ(debug_str("\xFF"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b\"c"}), R"(["a", "b\"c"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  // std::map iterates in key order, so "etag" comes before "k".
  EXPECT_EQ(debug_map(std::map<std::string, std::string>{{"etag", "\"x\""}, {"k", "v"}}),
            R"({"etag": "\"x\"", "k": "v"})");
}

TEST(OsError, TextAndCode) {
  // The expected wording is that of the GNU C library in an English or C locale.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace platform::text
