/*
 * Checks the defaults, the environment override, the user-agent text and the token providers,
 * mostly through tables of cases. Each table case starts from a fresh object, so no case depends
 * on the one before it. The override reads its variable from a lambda, which leaves the process
 * environment alone, and provider coroutines are driven to completion on a local io_context.
 */
#include "kiv_sdk/config.h"

#include <gtest/gtest.h>

#include "kiv_sdk/jor.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk::config {
namespace {

EnvReader env_with(std::optional<std::string> value) {
  // The value is captured by copy because the reader is used after this function has returned.
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "KIV_FORCE_QSN") return value;
    return std::nullopt;
  };
}

TEST(ClientConfigTest, DefaultsAreTheDocumentedOnes) {
  const ClientConfig c;
  EXPECT_EQ(c.scheme, "http");
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.remote_qsn, "-");
  EXPECT_EQ(c.request_timeout_ms, 10000u);
  EXPECT_EQ(c.connect_timeout_ms, 10000u);
  EXPECT_EQ(c.max_connections, 1024u);
  EXPECT_EQ(c.idle_connection_time_ms, 60000u);
  EXPECT_EQ(c.max_retry_count, 3u);
  EXPECT_TRUE(c.enable_crc);
  EXPECT_TRUE(c.enable_verify_ssl);
  EXPECT_FALSE(c.use_qel || c.force_service_identifier || c.rendezvous_selection || c.no_proxy ||
               c.discovery_no_proxy || c.use_blocking_file_io);
  EXPECT_FALSE(c.service_identifier.empty());
}

TEST(ForceServiceIdentifierTest, AppliesTheOverride) {
  struct Case {
    std::optional<std::string> value;
    bool use_qel;
    bool forced;
    std::string identifier;
  };
  const std::string def(kDefaultServiceIdentifier);
  // Unset, empty, blank and "false" in any letter case change nothing. The last two rows hold
  // texts that would apply on their own, and show that use_qel switches the override off.
  const Case cases[] = {
      {std::nullopt, false, false, def}, {"", false, false, def},
      {"   ", false, false, def},        {"FALSE", false, false, def},
      {"True", false, true, def},        {" my.service.x ", false, true, "my.service.x"},
      {"true", true, false, def},        {"my.service.x", true, false, def},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.use_qel = c.use_qel;
    force_service_identifier(config, env_with(c.value));
    EXPECT_EQ(config.force_service_identifier, c.forced) << c.value.value_or("<unset>");
    EXPECT_EQ(config.service_identifier, c.identifier) << c.value.value_or("<unset>");
  }
}

TEST(UserAgentTest, FollowsTheIdentityAndExtras) {
  struct Case {
    std::string product, component, version;
    std::optional<std::map<std::string, std::string>> extras;
    std::string expected;
  };
  // An empty map must give the same text as no map. The pairs given as b, a come out as "a/1;b/2",
  // and the extras alone still bring the "undefined" triple.
  const Case cases[] = {
      {"", "", "", std::nullopt, "dravik-kiv-sdk/0.1.29 (linux/x86_64)"},
      {"", "", "", std::map<std::string, std::string>{}, "dravik-kiv-sdk/0.1.29 (linux/x86_64)"},
      {"", "s", "", std::nullopt, "dravik-kiv-sdk/0.1.29 (linux/x86_64) -- undefined/s/undefined"},
      {"", "", "", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}},
       "dravik-kiv-sdk/0.1.29 (linux/x86_64) -- undefined/undefined/undefined(a/1;b/2)"},
      {"p", "c", "v", std::nullopt, "dravik-kiv-sdk/0.1.29 (linux/x86_64) -- p/c/v"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.user_agent_product = c.product;
    config.user_agent_component = c.component;
    config.user_agent_version = c.version;
    config.user_agent_extras = c.extras;
    user_agent(config);
    EXPECT_EQ(config.user_agent_text, c.expected);
  }
}

TEST(ClientBuilderTest, StaticTokenReplacesTheProvider) {
  ClientBuilder builder;
  builder.with_bucket("bk").static_token("first");
  // A weak_ptr watches the first provider without keeping it alive, so its expiry shows that the
  // builder held the last reference.
  std::weak_ptr<jor::JorTokenProvider> first = builder.token_provider;
  builder.static_token("second");
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(builder.bucket, "bk");
  boost::asio::io_context io;
  auto token = platform::http::testing::run_coro(io, builder.token_provider->token());
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "second");
  // The debug text must not reveal the token.
  EXPECT_EQ(builder.token_provider->debug_text().find("second"), std::string::npos);
}

TEST(StaticJorTokenProviderTest, RefusesOnlyBlankTokens) {
  struct Case {
    std::string token;
    bool ok;
  };
  // Only blankness is judged: "  a.b  " passes and comes back with its spaces, and "not-a-jwt"
  // passes although it has no JWT shape.
  const Case cases[] = {{"   ", false}, {"", false}, {"  a.b  ", true}, {"not-a-jwt", true}};
  boost::asio::io_context io;
  for (const auto& c : cases) {
    jor::StaticJorTokenProvider provider(c.token);
    auto token = platform::http::testing::run_coro(io, provider.token());
    // The assertion ends the test on a mismatch, before the value or the error of the wrong
    // alternative is touched.
    ASSERT_EQ(token.has_value(), c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(*token, c.token);
    } else {
      EXPECT_EQ(token.error().client()->message, "JOR token is empty");
    }
  }
}

}  // namespace
}  // namespace kiv_sdk::config
