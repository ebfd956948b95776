/*
 * Checks the ordering alone, with literal addresses and no name lookup. Groups are compared as
 * permutations because their inner order is random, while the fixed seed starts the engine from
 * the same state on each run.
 */
#include "kiv_sdk/dns.h"

#include <gtest/gtest.h>

namespace kiv_sdk::dns {
namespace {

using boost::asio::ip::make_address;

TEST(OrderAddressesTest, FirstFamilyFirstEachGroupShuffled) {
  const std::vector<boost::asio::ip::address> v6 = {make_address("::1"), make_address("::2"),
                                                    make_address("::3"), make_address("::4")};
  const std::vector<boost::asio::ip::address> v4 = {
      make_address("10.0.0.1"), make_address("10.0.0.2"), make_address("10.0.0.3")};
  // The families alternate with v6 in front, so a correct result has four v6 addresses and then
  // three v4.
  std::vector<boost::asio::ip::address> mixed = {v6[0], v4[0], v6[1], v4[1], v6[2], v4[2], v6[3]};
  std::mt19937_64 random(7);
  // One shuffle of four addresses can return the original order, 1 in 24 by chance, so a single
  // change within twenty rounds is enough.
  bool reordered = false;
  for (int i = 0; i < 20; ++i) {
    auto ordered = order_addresses(mixed, random);
    ASSERT_EQ(ordered.size(), mixed.size());
    std::vector<boost::asio::ip::address> head(ordered.begin(), ordered.begin() + 4);
    std::vector<boost::asio::ip::address> tail(ordered.begin() + 4, ordered.end());
    EXPECT_TRUE(std::is_permutation(head.begin(), head.end(), v6.begin(), v6.end()));
    EXPECT_TRUE(std::is_permutation(tail.begin(), tail.end(), v4.begin(), v4.end()));
    reordered = reordered || head != v6;
  }
  EXPECT_TRUE(reordered);

  EXPECT_TRUE(order_addresses({}, random).empty());
  EXPECT_EQ(order_addresses({v4[1]}, random), (std::vector<boost::asio::ip::address>{v4[1]}));
}

}  // namespace
}  // namespace kiv_sdk::dns
