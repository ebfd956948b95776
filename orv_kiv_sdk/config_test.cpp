/*
 * Checks how endpoint, region and agent settings become the scheme, domain and port of a
 * ClientConfig, and how those fields are then joined into hosts, URLs and a user agent text. The
 * tests let a resolver write into a ClientConfig, or set its fields by hand, and compare the
 * results. Where a control endpoint is resolved successfully, resolve_endpoint runs first, since
 * the control resolver relies on the region and data port stored there. Failures arrive as
 * KivError values and are compared by exact message, so rewording a message breaks a test.
 */
#include "orv_kiv_sdk/config.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk::config {
namespace {

// Gives an empty text for a server error, so an error of the wrong kind shows up as a message
// mismatch instead of a null dereference.
std::string error_message(const KivError& e) { return e.client() ? e.client()->message : ""; }

TEST(ResolveEndpointTest, RegionTableAndTrimming) {
  ClientConfig config;
  // With an empty endpoint the region alone selects the table entry, after the spaces and the tab
  // around it are trimmed.
  ASSERT_TRUE(resolve_endpoint(config, "", "  cn-beijing \t").has_value());
  EXPECT_EQ(config.region, "cn-beijing");
  EXPECT_EQ(config.scheme, "https://");
  EXPECT_EQ(config.domain, "kiv-cn-beijing.orvane-kiv.example");
  EXPECT_EQ(config.port, std::nullopt);
}

TEST(ResolveEndpointTest, OrderedChecksAndMessages) {
  struct Case {
    std::string_view endpoint;
    std::string_view region;
    std::string_view message;
  };
  // The ideographic space U+3000 counts as blank, so that region is treated as missing. Table
  // lookup is exact: both "CN-BEIJING" and "cn-beijing2" miss it and leave no endpoint. The last
  // two rows show that the S3 host check ignores letter case, a trailing slash and whether a
  // scheme is given.
  const Case cases[] = {
      // The region is checked first, even when the endpoint is bad too.
      {"///", " \u3000", "no region specified"},
      {"", "", "no region specified"},
      {"", "CN-BEIJING", "no endpoint specified"},
      {"", "cn-beijing2", "no endpoint specified"},
      {"", "elsewhere-1", "no endpoint specified"},
      {"///", "cn-beijing", "invalid endpoint"},
      {" / ", "cn-beijing", "invalid endpoint"},
      {"https://bad host", "cn-beijing", "parse domain error"},
      {"host:99999", "cn-beijing", "parse domain error"},
      {"https://kiv-s3-cn-beijing2.orvane-kiv.example", "x",
       "invalid endpoint, please use KIV "
       "endpoint rather than S3 endpoint"},
      {"KIV-S3-CN-HONGKONG.INTERNAL.ORVANE-KIV.EXAMPLE/", "x",
       "invalid endpoint, please use KIV endpoint rather than S3 endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " | " + std::string(c.region));
    ClientConfig config;
    // These values must survive the failing call, which proves that nothing is written before all
    // checks pass. The blank-region rows also show that a region already in the config does not
    // stand in for the argument.
    config.region = "before";
    config.domain = "unchanged";
    auto r = resolve_endpoint(config, c.endpoint, c.region);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_message(r.error()), c.message);
    EXPECT_FALSE(r.error().client()->cause.has_value());
    EXPECT_EQ(config.region, "before");
    EXPECT_EQ(config.domain, "unchanged");
  }
}

TEST(ResolveEndpointTest, EndpointForms) {
  struct Case {
    std::string_view endpoint;
    std::string_view scheme;
    std::string_view domain;
    std::optional<std::uint16_t> port;
  };
  // A missing scheme means https. A port is dropped only when it is the default of its own scheme:
  // 443 disappears after https, but after http it stays both in the domain text and in the port
  // field. Hosts are lower-cased, and non-ASCII names become their "xn--" form.
  const Case cases[] = {
      {"  HTTPS://Kiv.Example.COM// ", "https://", "kiv.example.com", std::nullopt},
      {"kiv.example.com", "https://", "kiv.example.com", std::nullopt},
      {"http://kiv.example.com", "http://", "kiv.example.com", std::nullopt},
      {"https://kiv.example.com:443", "https://", "kiv.example.com", std::nullopt},
      {"http://kiv.example.com:80/", "http://", "kiv.example.com", std::nullopt},
      {"http://kiv.example.com:443", "http://", "kiv.example.com:443", 443},
      {"127.0.0.1:9000", "https://", "127.0.0.1:9000", 9000},
      {"http://[::1]:9000", "http://", "[::1]:9000", 9000},
      {"ÄÖÜ.example", "https://", "xn--4ca0bs.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint));
    ClientConfig config;
    // The region has no table entry, yet the call succeeds because an explicit endpoint makes the
    // lookup unnecessary.
    ASSERT_TRUE(resolve_endpoint(config, c.endpoint, "elsewhere-1").has_value());
    EXPECT_EQ(config.scheme, c.scheme);
    EXPECT_EQ(config.domain, c.domain);
    EXPECT_EQ(config.port, c.port);
  }
}

TEST(ResolveControlEndpointTest, FromTableOrNone) {
  ClientConfig in_table;
  ASSERT_TRUE(resolve_endpoint(in_table, "", "ap-southeast-1").has_value());
  ASSERT_TRUE(resolve_control_endpoint(in_table, "").has_value());
  EXPECT_EQ(in_table.control_scheme, "https://");
  EXPECT_EQ(in_table.control_domain, "kiv-control-ap-southeast-1.orvane-kiv.example");

  ClientConfig elsewhere;
  ASSERT_TRUE(resolve_endpoint(elsewhere, "http://local.test:9000", "elsewhere-1").has_value());
  // An unlisted region is no failure here, unlike in resolve_endpoint with an empty endpoint: the
  // control fields simply stay empty.
  ASSERT_TRUE(resolve_control_endpoint(elsewhere, "").has_value());
  EXPECT_EQ(elsewhere.control_scheme, "");
  EXPECT_EQ(elsewhere.control_domain, "");
  // Control requests then go to the data endpoint.
  EXPECT_EQ(
      build_url(elsewhere, "b", "k", elsewhere.control_scheme, elsewhere.control_domain, false),
      "http://b.local.test:9000/k");
}

TEST(ResolveControlEndpointTest, Failures) {
  ClientConfig no_region;
  // A fresh config holds no region, and that alone fails the call although the control endpoint is
  // well formed.
  auto r = resolve_control_endpoint(no_region, "https://ctl.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_message(r.error()), "no region specified");

  // The table's control endpoint has no port, the data endpoint has one.
  ClientConfig ported;
  // The region has to be a listed one, otherwise the empty control endpoint below would succeed
  // with empty fields and never reach the port comparison.
  ASSERT_TRUE(resolve_endpoint(ported, "kiv.test:9000", "cn-beijing").has_value());
  r = resolve_control_endpoint(ported, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_message(r.error()), "mismatched port between control endpoint and endpoint");

  // The same config is used again after the failed call. Port 9000 now agrees on both sides, while
  // 9001 below does not.
  ASSERT_TRUE(resolve_control_endpoint(ported, "ctl.test:9000").has_value());
  EXPECT_EQ(ported.control_domain, "ctl.test:9000");
  r = resolve_control_endpoint(ported, "ctl.test:9001");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_message(r.error()), "mismatched port between control endpoint and endpoint");
  // This text has no port either, but the parse failure is reported rather than the mismatch.
  r = resolve_control_endpoint(ported, "ctl test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_message(r.error()), "parse domain error");
}

TEST(ParseDomainTest, MessagesAndSchemeName) {
  auto ok = parse_domain("https://proxy.test:3128/ignored?q");
  ASSERT_TRUE(ok.has_value());
  // The scheme comes back as "https" without "://", unlike ClientConfig::scheme, which includes
  // it. Path and query are discarded, and the port appears both in the domain text and as a
  // number.
  EXPECT_EQ(*ok, (ParsedDomain{"proxy.test:3128", "https", 3128}));
  auto bad = parse_domain("//proxy.test:3128");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_message(bad.error()), "parse domain error");
  // Without "//" the text before ":" is a scheme and the rest a path.
  for (std::string_view text : {"mailto:someone", "proxy.test:3128"}) {
    auto no_host = parse_domain(text);
    ASSERT_FALSE(no_host.has_value());
    EXPECT_EQ(error_message(no_host.error()), "no host error");
  }
}

TEST(BuildUrlTest, HostsAndKeys) {
  ClientConfig config;
  config.scheme = "https://";
  config.domain = "kiv.test:9000";
  EXPECT_EQ(host_for_bucket(config, "bkt"), "bkt.kiv.test:9000");
  EXPECT_EQ(host_for_bucket(config, ""), "kiv.test:9000");
  // A non-empty domain argument replaces the configured one. An empty one falls back to it, and
  // the final flag set to true leaves the bucket out of the host.
  EXPECT_EQ(build_host(config, "bkt", "other.test", false), "bkt.other.test");
  EXPECT_EQ(build_host(config, "bkt", "", true), "kiv.test:9000");

  EXPECT_EQ(url_for(config, "bkt", ""), "https://bkt.kiv.test:9000");
  // Slashes in the key stay as separators, while "?" and "#" are escaped so that they cannot start
  // a query or fragment. "é" is two bytes in UTF-8 and therefore becomes %C3%A9.
  EXPECT_EQ(url_for(config, "bkt", "a b/c d/é?#"),
            "https://bkt.kiv.test:9000/a%20b/c%20d/%C3%A9%3F%23");
  EXPECT_EQ(url_for(config, "", "k"), "https://kiv.test:9000/k");
  EXPECT_EQ(build_url(config, "bkt", "k", "http://", "x.test", false), "http://bkt.x.test/k");

  // With a custom domain the bucket no longer appears in the host or in the path, even though it
  // is still passed.
  config.is_custom_domain = true;
  EXPECT_EQ(url_for(config, "bkt", "dir/k"), "https://kiv.test:9000/dir/k");
  EXPECT_EQ(host_for_bucket(config, "bkt"), "kiv.test:9000");
}

TEST(UserAgentTest, Texts) {
  ClientConfig config;
  user_agent(config);
  EXPECT_EQ(config.user_agent, "orv-kiv-sdk/2.9.21 (linux/x86_64)");

  // Setting one of the three agent fields is enough to add the whole suffix, with "undefined"
  // filling the places of the other two.
  config.agent_version = "1.0";
  user_agent(config);
  EXPECT_EQ(config.user_agent, "orv-kiv-sdk/2.9.21 (linux/x86_64) -- undefined/undefined/1.0");

  config.agent_product = "kiv";
  config.agent_component = "nativeclient";
  config.agent_version = "1.1.21";
  user_agent(config);
  EXPECT_EQ(config.user_agent, "orv-kiv-sdk/2.9.21 (linux/x86_64) -- kiv/nativeclient/1.1.21");

  // A present but empty map adds "()" once another agent field is set, so absent and empty differ
  // here.
  config.agent_pairs.emplace();
  user_agent(config);
  EXPECT_EQ(config.user_agent, "orv-kiv-sdk/2.9.21 (linux/x86_64) -- kiv/nativeclient/1.1.21()");

  // The pairs come out in std::map order, which compares bytes: "Alpha" precedes "beta" because
  // upper-case letters sort before lower-case ones.
  ClientConfig pairs_only;
  pairs_only.agent_pairs =
      std::map<std::string, std::string>{{"zeta", "1"}, {"Alpha", "2"}, {"beta", "3"}};
  user_agent(pairs_only);
  EXPECT_EQ(
      pairs_only.user_agent,
      "orv-kiv-sdk/2.9.21 (linux/x86_64) -- undefined/undefined/undefined(Alpha/2;beta/3;zeta/1)");

  // An empty map alone counts as no pairs.
  ClientConfig empty_pairs;
  empty_pairs.agent_pairs.emplace();
  user_agent(empty_pairs);
  EXPECT_EQ(empty_pairs.user_agent, "orv-kiv-sdk/2.9.21 (linux/x86_64)");
}

}  // namespace
}  // namespace orv_kiv_sdk::config
