/*
 * Checks parse_domain against a table of URLs and the Punycode functions against known labels. A
 * row with host text must parse to exactly its host, scheme and port; a row with an empty host
 * must fail with its error. The rows for IPv4, IPv6 and international names go through
 * parse_domain too, so they check the whole path from URL to serialised host.
 */
#include "platform/url/domain.h"

#include "platform/url/idna.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

struct Case {
  std::string_view input;
  // Empty text can mark a failure because parse_domain reports an empty host as NoHost and never
  // returns one.
  std::string_view host;  // empty: the parse fails with `error`
  std::string_view scheme;
  std::optional<std::uint16_t> port;
  // With this default only the NoHost rows have to name their error.
  DomainError error = DomainError::InvalidUrl;
};

const Case kCases[] = {
    // Default ports vanish, other ports stay in the host text.
    {"https://example.com", "example.com", "https", std::nullopt},
    {"https://example.com:443/path?q#f", "example.com", "https", std::nullopt},
    {"http://example.com:80", "example.com", "http", std::nullopt},
    {"http://example.com:0080", "example.com", "http", std::nullopt},
    {"http://example.com:443", "example.com:443", "http", 443},
    {"https://example.com:8443", "example.com:8443", "https", 8443},
    {"https://example.com:", "example.com", "https", std::nullopt},
    {"HTTPS://Example.COM:9000/", "example.com:9000", "https", 9000},
    {"https://user:pw@host.test:1/x", "host.test:1", "https", 1},
    {"  https://host.test \n", "host.test", "https", std::nullopt},
    {"https://ho\tst.test", "host.test", "https", std::nullopt},
    {"https:host.test", "host.test", "https", std::nullopt},
    {"https:\\\\host.test\\x", "host.test", "https", std::nullopt},
    {"https://host.test.", "host.test.", "https", std::nullopt},
    {"https://a%2Db.test", "a-b.test", "https", std::nullopt},
    // IPv4 in its number forms, IPv6 in its serialised form.
    {"http://127.0.0.1:9000", "127.0.0.1:9000", "http", 9000},
    {"http://0x7f.1", "127.0.0.1", "http", std::nullopt},
    {"http://2130706433", "127.0.0.1", "http", std::nullopt},
    {"http://0177.0.0.1", "127.0.0.1", "http", std::nullopt},
    {"http://1.2.3.4.", "1.2.3.4", "http", std::nullopt},
    {"http://[::1]:8080", "[::1]:8080", "http", 8080},
    {"http://[0:0:0:0:0:0:0:1]", "[::1]", "http", std::nullopt},
    {"http://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]", "http", std::nullopt},
    {"http://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]", "http", std::nullopt},
    {"http://[1:0:1:0:1:0:1:0]", "[1:0:1:0:1:0:1:0]", "http", std::nullopt},
    // International names in their ASCII form.
    {"https://Bücher.example", "xn--bcher-kva.example", "https", std::nullopt},
    {"https://münchen.test", "xn--mnchen-3ya.test", "https", std::nullopt},
    {"https://ÄÖÜ.test", "xn--4ca0bs.test", "https", std::nullopt},
    {"https://例え.テスト", "xn--r8jz45g.xn--zckzah", "https", std::nullopt},
    {"https://ｅｘａｍｐｌｅ。com", "example.com", "https", std::nullopt},
    {"https://xn--bcher-kva.example", "xn--bcher-kva.example", "https", std::nullopt},
    // Other schemes keep their host as written (opaque) or have none.
    {"socks5://Proxy.Test:1080", "Proxy.Test:1080", "socks5", 1080},
    {"ws://h.test:80", "h.test", "ws", std::nullopt},
    {"file://server/share", "server", "file", std::nullopt},
    // Failures.
    {"", "", "", std::nullopt},
    {"example.com", "", "", std::nullopt},
    {"1http://x", "", "", std::nullopt},
    {"https://", "", "", std::nullopt},
    {"https://user@", "", "", std::nullopt},
    {"https://:443", "", "", std::nullopt},
    {"https://host:65536", "", "", std::nullopt},
    {"https://host:12a", "", "", std::nullopt},
    {"https://ho st", "", "", std::nullopt},
    {"https://ho%st", "", "", std::nullopt},
    {"https://ho%25st", "", "", std::nullopt},
    {"https://ho<st", "", "", std::nullopt},
    {"http://[::1", "", "", std::nullopt},
    {"http://[1:2:3]", "", "", std::nullopt},
    {"http://[::1.2.3]", "", "", std::nullopt},
    {"http://1.2.3.256", "", "", std::nullopt},
    {"http://1.2.3.4.5", "", "", std::nullopt},
    {"http://0x100.1.1.1", "", "", std::nullopt},
    {"http://foo.09", "", "", std::nullopt},
    {"https://xn--a.test", "", "", std::nullopt},
    {"https://\xff.test", "", "", std::nullopt},
    {"https://a\xe2\x80\x8d"
     "b.test",
     "", "", std::nullopt},
    {"foo://:1", "", "", std::nullopt},
    // Valid URLs without a host.
    {"mailto:user@host.test", "", "", std::nullopt, DomainError::NoHost},
    {"foo:/path", "", "", std::nullopt, DomainError::NoHost},
    {"foo://", "", "", std::nullopt, DomainError::NoHost},
    {"file:///etc/hosts", "", "", std::nullopt, DomainError::NoHost},
    {"file://localhost/etc", "", "", std::nullopt, DomainError::NoHost},
};

TEST(ParseDomainTest, TableOfInputs) {
  for (const Case& c : kCases) {
    // All rows share the checks below, so the trace names the input that failed.
    SCOPED_TRACE(std::string(c.input));
    auto result = parse_domain(c.input);
    if (c.host.empty()) {
      // The message reads result->host only when the assertion fails, which is just when a value
      // is present.
      ASSERT_FALSE(result.has_value()) << result->host;
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    // ASSERT ends the whole test, later rows included, because the lines below dereference result.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->host, c.host);
    EXPECT_EQ(result->scheme, c.scheme);
    // Comparing the optionals also tells an absent port from port 0.
    EXPECT_EQ(result->port, c.port);
  }
}

// The labels carry no "xn--" prefix here. "bcher-kva" is the ASCII letters of "bücher", a hyphen,
// then the place and value of "ü" in coded form; "tda" has no hyphen because "ü" leaves no ASCII
// letters.
TEST(PunycodeTest, RoundTripsKnownLabels) {
  struct Vector {
    std::u32string_view unicode;
    std::string_view ascii;
  };
  const Vector vectors[] = {
      {U"bücher", "bcher-kva"},
      {U"münchen", "mnchen-3ya"},
      {U"例え", "r8jz45g"},
      {U"ü", "tda"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(punycode_encode(v.unicode), std::string(v.ascii));
    // An empty decode result never equals a text, so this also checks that decoding succeeded.
    EXPECT_EQ(punycode_decode(v.ascii), std::u32string(v.unicode));
  }
  // "!" is not a Punycode digit.
  EXPECT_FALSE(punycode_decode("b!d").has_value());
  // The digit 9 has the value 35, above the largest threshold of 26, so the number never closes
  // before it overflows or the text ends.
  EXPECT_FALSE(punycode_decode("99999999999").has_value());
}

}  // namespace
}  // namespace platform::url
