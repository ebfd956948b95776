/*
 * Pins down which lookup answers are accepted and the exact error text for those that are not.
 * Callers see that text inside the lookup's own error, so a change of wording shows up there too.
 */
#include "dravik_sd/consul/data.h"

#include <gtest/gtest.h>

namespace dravik_sd::consul {
namespace {

std::string error_of(std::string_view body) {
  auto res = Data::from_json_list(body);
  return res ? std::string("ok") : res.error().message;
}

// An unknown key such as Node is skipped, and of two equal tag names the last value wins. An
// instance may also be an array with its fields in the order Host, Port, Tags.
TEST(ConsulData, ReadsTheLookupAnswer) {
  auto res = Data::from_json_list(R"([
    {"Host": "10.0.0.1", "Port": 8080, "Tags": {"weight": "10", "zone": "a", "zone": "b"},
     "Node": {"x": [1, 2]}},
    ["::1", 65535, {}]
  ])");
  ASSERT_TRUE(res) << res.error().to_string();
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[0].host, "10.0.0.1");
  EXPECT_EQ((*res)[0].port, 8080);
  EXPECT_EQ((*res)[0].tags, (std::map<std::string, std::string>{{"weight", "10"}, {"zone", "b"}}));
  EXPECT_EQ((*res)[1], (Data{"::1", 65535, {}}));
  EXPECT_TRUE(Data::from_json_list("[]")->empty());
}

// 65536 is one past the largest port. Key names are case-sensitive, so "host" leaves Host missing,
// and with several fields absent the first in order is named. A repeated record key is an error,
// unlike a repeated tag.
TEST(ConsulData, Errors) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"Host": "h", "Port": 65536, "Tags": {}}])",
       "invalid value: integer `65536`, expected u16"},
      {R"([{"Host": "h", "Port": -1, "Tags": {}}])", "invalid value: integer `-1`, expected u16"},
      {R"([{"Host": "h", "Port": 80.5, "Tags": {}}])",
       "invalid type: floating point `80.5`, expected u16"},
      {R"([{"Host": "h", "Port": "80", "Tags": {}}])", "invalid type: string \"80\", expected u16"},
      {R"([{"host": "h", "Port": 1, "Tags": {}}])", "missing field `Host`"},
      {R"([{"Host": "h", "Tags": {}}])", "missing field `Port`"},
      {R"([{"Host": "h", "Port": 1}])", "missing field `Tags`"},
      {R"([{}])", "missing field `Host`"},
      {R"([{"Host": "h", "Port": 1, "Tags": null}])", "invalid type: null, expected a map"},
      {R"([{"Host": "h", "Port": 1, "Tags": {"a": 1}}])",
       "invalid type: integer `1`, expected a string"},
      {R"([["h", 1]])", "invalid length 2, expected struct Data with 3 elements"},
      {R"([[]])", "invalid length 0, expected struct Data with 3 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct Data"},
      {R"([{"Host": "h", "Host": "h"}])", "duplicate field `Host`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace dravik_sd::consul
