/*
 * Checks the generated user agent, the default configuration and the query pairs of the list
 * inputs. The agent cases run through one table, each on a fresh PelConfig, so no case sees the
 * fields of another. The list tests compare whole pair sequences, which makes the order part of
 * the expectation.
 */
#include "orv_pel_sdk/config.h"
#include "orv_pel_sdk/list_inputs.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

struct AgentCase {
  std::string app_name, app_module, app_version;
  std::optional<std::map<std::string, std::string>> extras;
  std::string expected;
};

TEST(PelConfigTest, UserAgentFollowsTheCallerTripleAndExtras) {
  // The expected text names x86_64, so it holds for builds on that architecture.
  const std::string base = "orv-pel-sdk/2.0.2 (linux/x86_64)";
  // An extra alone is enough to bring in the triple, with its empty parts shown as UNDEFINED. The
  // extras z and b come out as b, z because the map sorts its keys.
  const std::vector<AgentCase> cases = {
      {"", "", "", std::nullopt, base},
      {"", "m", "", std::nullopt, base + " -- UNDEFINED/m/UNDEFINED"},
      {"a", "", "c", std::nullopt, base + " -- a/UNDEFINED/c"},
      {"a", "", "c", std::map<std::string, std::string>{{"z", "1"}, {"b", "2"}},
       base + " -- a/UNDEFINED/c(b/2;z/1)"},
      {"", "", "", std::map<std::string, std::string>{{"k", "v"}},
       base + " -- UNDEFINED/UNDEFINED/UNDEFINED(k/v)"},
      {"a", "", "", std::map<std::string, std::string>{}, base + " -- a/UNDEFINED/UNDEFINED()"},
  };
  for (const auto& c : cases) {
    PelConfig config;
    config.app_name = c.app_name;
    config.app_module = c.app_module;
    config.app_version = c.app_version;
    config.user_agent_extras = c.extras;
    EXPECT_EQ(config::user_agent(config).user_agent, c.expected) << c.expected;
  }
}

TEST(PelConfigTest, ConfiguredUserAgentIsKept) {
  PelConfig config;
  config.user_agent = "mine/1";
  // Would show up in a generated agent, so its absence proves that the configured text won.
  config.app_name = "a";
  EXPECT_EQ(config::user_agent(config).user_agent, "mine/1");
}

TEST(PelConfigTest, DefaultsMatchTheServiceRules) {
  const PelConfig config;
  EXPECT_EQ(config.region, "cn-beijing");
  EXPECT_EQ(config.max_retries, 3u);
  EXPECT_EQ(config.retry_base_delay, std::chrono::milliseconds(100));
  EXPECT_EQ(config.retry_max_delay, std::chrono::seconds(30));
  EXPECT_TRUE(config.verify_tls && config.enable_auth && config.enable_crc64);
}

TEST(ListInputsTest, QueryPairsKeepTheirOrderAndEmptyValues) {
  ListFilesInput files;
  // A negative limit is passed on as it is.
  files.limit = -5;
  EXPECT_EQ(files.query(), (QueryPairs{{"limit", "-5"}}));
  files.limit.reset();
  // A prefix that is set but empty still gives a pair, unlike an unset one.
  files.prefix = "";
  EXPECT_EQ(files.query(), (QueryPairs{{"prefix", ""}}));
  // The first two members do not appear in the query, and limit comes before marker although it is
  // initialized after it.
  files = {"i", "s", "p/", "/", "m", 10};
  EXPECT_EQ(files.query(),
            (QueryPairs{{"prefix", "p/"}, {"delimiter", "/"}, {"limit", "10"}, {"marker", "m"}}));

  const ListSpacesInput spaces{"i", "m", "user", "u1", 7};
  EXPECT_EQ(spaces.query(), (QueryPairs{{"limit", "7"},
                                        {"marker", "m"},
                                        {"ownerType", "user"},
                                        {"ownerId", "u1"}}));
}

}  // namespace
}  // namespace orv_pel_sdk
