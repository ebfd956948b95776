/*
 * Checks the address shuffle with fixed seeds, then runs the resolver on a literal address and on
 * a name that cannot exist. The shuffle test needs no runtime; the resolver is a coroutine and is
 * driven through one.
 */
#include "orv_pel_sdk/dns.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/async/runtime.h"

namespace orv_pel_sdk::dns {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(PelDnsTest, ShuffleKeepsEachPositionsFamily) {
  const std::vector<tcp::endpoint> input = {{make_address("::1"), 0},
                                            {make_address("10.0.0.1"), 0},
                                            {make_address("::2"), 0},
                                            {make_address("10.0.0.2"), 0}};
  std::set<std::string> firsts;
  // Fixed seeds make the result repeatable, and 64 of them give both IPv4 addresses a chance to
  // come first.
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    auto list = input;
    shuffle_within_families(list, seed);
    EXPECT_TRUE(list[0].address().is_v6() && list[2].address().is_v6());
    EXPECT_TRUE(list[1].address().is_v4() && list[3].address().is_v4());
    // Comparing as sets ignores order but reveals an address that was lost or overwritten by a
    // duplicate.
    EXPECT_EQ(std::set<tcp::endpoint>(list.begin(), list.end()),
              std::set<tcp::endpoint>(input.begin(), input.end()));
    firsts.insert(list[1].address().to_string());
  }
  EXPECT_EQ(firsts.size(), 2u);  // every IPv4 address reaches the front of its family
}

TEST(PelDnsTest, ResolvesLiteralsAndRefusesUnknownHosts) {
  platform::async::Runtime runtime({.worker_threads = 1});
  auto resolver = std::make_shared<ShufflingResolver>();
  auto literal = runtime.block_on(resolver->resolve("127.0.0.1"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (std::vector<tcp::endpoint>{{make_address("127.0.0.1"), 0}}));
  // The .invalid top-level domain is reserved and never delegated, so this lookup is expected to
  // fail on any network.
  EXPECT_FALSE(runtime.block_on(resolver->resolve("no-such-host.invalid")));
}

}  // namespace
}  // namespace orv_pel_sdk::dns
