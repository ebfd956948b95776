/*
 * Pins down the URL splitter and the header helpers with tables of good and bad input. The URL
 * tests compare the split fields with expected values, then go through inputs that must fail with
 * InvalidRequest. The header tests cover which bytes a name and a value may hold, and hold long
 * values to the same rule as single bytes.
 */
#include "platform/http/request_url.h"

#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

struct UrlCase {
  const char* url;
  bool https;
  const char* host;
  unsigned port;
  const char* authority;
  const char* target;
};

TEST(RequestUrl, SplitsWithoutNormalising) {
  // Dot segments, "%2F", doubled slashes and letter case must come through unchanged, while
  // "#frag" is cut from the target.
  const UrlCase cases[] = {
      {"http://example.com", false, "example.com", 80, "example.com", "/"},
      {"https://b.localhost:9000/a/../b%2Fc?x=1&y", true, "b.localhost", 9000, "b.localhost:9000",
       "/a/../b%2Fc?x=1&y"},
      {"HTTP://Host/Path//x/", false, "Host", 80, "Host", "/Path//x/"},
      {"http://h?q=1", false, "h", 80, "h", "/?q=1"},
      {"https://[::1]:8443/k", true, "::1", 8443, "[::1]:8443", "/k"},
      {"http://10.0.0.5:8080/b/a%20b#frag", false, "10.0.0.5", 8080, "10.0.0.5:8080", "/b/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_request_url(c.url);
    // ASSERT leaves the test here on failure, before the lines below dereference a result that
    // holds no URL.
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(RequestUrl, RejectsWhatCannotBeSent) {
  for (const char* bad :
       {"example.com/x", "ftp://h/", "http:///x", "http://u:p@h/", "http://h:0/", "http://h:70000/",
        "http://h:12a/", "http://h/a b", "http://h/a\r\nX: y", "http://[::1/"}) {
    SCOPED_TRACE(bad);
    auto url = parse_request_url(bad);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, ErrorKind::InvalidRequest);
  }
  // The whole message is compared, to show that neither the path nor the signature in the query
  // gets into it.
  auto bad = parse_request_url("http://h/a b?Signature=abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid URL \"http://h\" (path and query left out): forbidden character in target");
}

TEST(Headers, TokensAndValues) {
  EXPECT_TRUE(is_token("x-kiv-meta-a_b"));
  EXPECT_FALSE(is_token("bad name"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("a:b"));
  EXPECT_FALSE(is_token("caf\xc3\xa9"));
  EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09AZaz"));
  EXPECT_TRUE(is_valid_header_value("a\tb c \x80\xff"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_FALSE(is_valid_header_value("a\r\nb"));
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a" and pass.
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  // The two names differ in case alone: the lookup must ignore case and return the first match.
  const Headers headers{{"Content-Length", "5"}, {"content-length", "6"}};
  EXPECT_EQ(find_header(headers, "CONTENT-LENGTH"), "5");
  EXPECT_EQ(find_header(headers, "host"), std::nullopt);
}

// Long values are checked a word at a time: every byte value at every place of
// a word and of the tail must be judged as one byte alone is.
TEST(Headers, LongValuesJudgedByteForByte) {
  const std::string base(19, 'a');  // two words and a tail of three
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // The rule for one byte: tab, and everything from 0x20 up except 0x7f, so 0x80 to 0xff are
    // allowed.
    const bool allowed = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    ASSERT_EQ(is_valid_header_value(std::string(1, c)), allowed) << byte;
    // Places 0 to 15 lie in the two words and 16 to 18 in the tail.
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string value = base;
      value[at] = c;
      ASSERT_EQ(is_valid_header_value(value), allowed) << byte << " at " << at;
    }
  }
  // A word of tabs and bytes from 0x80 up passes whole.
  EXPECT_TRUE(is_valid_header_value("\t\x80\xff\t\xa0 ~!\t\x7e\x20\xfe\x81\t\t\t\t"));
}

}  // namespace
}  // namespace platform::http
