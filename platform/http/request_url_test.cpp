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
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  const Headers headers{{"Content-Length", "5"}, {"content-length", "6"}};
  EXPECT_EQ(find_header(headers, "CONTENT-LENGTH"), "5");
  EXPECT_EQ(find_header(headers, "host"), std::nullopt);
}

}  // namespace
}  // namespace platform::http
