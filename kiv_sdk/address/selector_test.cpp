/*
 * Checks the address hash and order, then the selector's two ways of picking and its removals.
 * Tests whose result hangs on particular hashes pass a fixed seed, and selectors sharing a seed
 * and a list are compared as equals. Random picks draw from an unseeded generator, so those tests
 * count many draws and leave wide margins. Refused removals and emptied lists are covered through
 * different minimum sizes.
 */
#include "kiv_sdk/address/selector.h"

#include <map>

#include <gtest/gtest.h>

namespace kiv_sdk::address {
namespace {

SocketAddress addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// The instance stays null because the selector carries it along without reading it.
AddressItem item(const char* ip, std::uint16_t port, std::uint32_t weight) {
  return {addr(ip, port), nullptr, weight};
}

TEST(AddressHashTest, HashesFamilyAddressAndPort) {
  // Family 4, the four address bytes, then port 80 as 00 50. The length is given because the zero
  // byte would otherwise end the string.
  const std::string bytes("\x04\x01\x02\x03\x04\x00\x50", 7);
  EXPECT_EQ(address_hash(addr("1.2.3.4", 80)), fnv1a64(bytes));
  EXPECT_NE(address_hash(addr("1.2.3.4", 80)), address_hash(addr("1.2.3.4", 81)));
}

TEST(AddressOrderTest, Ipv4BeforeIpv6ThenAddressThenPort) {
  // The family outranks the bytes: ::1 starts with zeros, yet sorts after 9.9.9.9.
  EXPECT_TRUE(address_less(addr("9.9.9.9", 1), addr("::1", 1)));
  EXPECT_FALSE(address_less(addr("::1", 1), addr("9.9.9.9", 1)));
  // The address outranks the port, so port 9 on the lower address still comes first.
  EXPECT_TRUE(address_less(addr("1.2.3.4", 9), addr("1.2.3.5", 1)));
  EXPECT_TRUE(address_less(addr("1.2.3.4", 1), addr("1.2.3.4", 2)));
  EXPECT_TRUE(address_less(addr("::1", 5), addr("::2", 1)));
}

TEST(AddressSelectorTest, EmptyGivesNothing) {
  AddressSelector empty(1);
  EXPECT_FALSE(empty.pick_random());
  EXPECT_FALSE(empty.pick_rendezvous("b", "k"));
}

// A list whose entries all weigh 0 (every address degraded) is not empty, so
// no refresh comes to mend it: the picks treat its entries alike instead of
// refusing every request.
TEST(AddressSelectorTest, AllWeightsZeroPickAlike) {
  // The seed fixes the spread of the rendezvous keys below; it has no influence on the random
  // draws.
  AddressSelector zero(1, 42);
  zero.set_addresses({item("10.0.0.1", 80, 0), item("10.0.0.2", 80, 0)});
  std::map<std::string, int> counts;
  for (int i = 0; i < 400; ++i) {
    const auto chosen = zero.pick_random();
    ASSERT_TRUE(chosen);
    counts[chosen->addr.address().to_string()]++;
  }
  EXPECT_EQ(counts.size(), 2u);
  // About 200 of 400 draws are expected for each address with a standard deviation of 10, so a
  // bound of 100 does not fail by chance.
  EXPECT_GT(counts["10.0.0.1"], 100);
  EXPECT_GT(counts["10.0.0.2"], 100);

  // Rendezvous keys still stay on one address each, and spread over both.
  std::map<std::string, int> keys;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "k" + std::to_string(i);
    const auto chosen = zero.pick_rendezvous("b", key);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(zero.pick_rendezvous("b", key)->addr, chosen->addr);
    keys[chosen->addr.address().to_string()]++;
  }
  EXPECT_EQ(keys.size(), 2u);

  // The last entry weighing more than 0 taken out leaves a list of zeros.
  AddressSelector mixed(1, 42);
  mixed.set_addresses({item("10.0.0.1", 80, 0), item("10.0.0.2", 80, 100)});
  // The minimum of 1 allows one removal from two entries. The total drops from 100 to 0 while the
  // uniform flag stays false, so the zero total alone must switch both picks to treating entries
  // alike.
  ASSERT_TRUE(mixed.remove(addr("10.0.0.2", 80)));
  EXPECT_EQ(mixed.pick_random().value_or(AddressItem{}).addr, addr("10.0.0.1", 80));
  EXPECT_EQ(mixed.pick_rendezvous("b", "k").value_or(AddressItem{}).addr, addr("10.0.0.1", 80));
}

TEST(AddressSelectorTest, RandomPicksFollowTheWeights) {
  AddressSelector selector(1);
  // The sums are 1, 1, 4, so one draw value in four falls to the first address, three to the last
  // and none to the middle one.
  selector.set_addresses(
      {item("10.0.0.1", 80, 1), item("10.0.0.2", 80, 0), item("10.0.0.3", 80, 3)});
  std::map<std::string, int> counts;
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) {
    counts[selector.pick_random()->addr.address().to_string()]++;
  }
  EXPECT_EQ(counts.count("10.0.0.2"), 0u);
  const double ratio = static_cast<double>(counts["10.0.0.3"]) / counts["10.0.0.1"];
  // The counts come to about 10000 and 30000, and the ratio's standard deviation is near 0.035,
  // far inside the tolerance.
  EXPECT_NEAR(ratio, 3.0, 0.3);
}

TEST(AddressSelectorTest, RendezvousIsStableAndMovesOnlyTheRemovedKeys) {
  AddressSelector selector(1, 42);
  selector.set_addresses({item("10.0.0.1", 80, 100), item("10.0.0.2", 80, 100)});
  const auto chosen = selector.pick_rendezvous("b", "k")->addr;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(selector.pick_rendezvous("b", "k")->addr, chosen);
  const auto other = chosen == addr("10.0.0.1", 80) ? addr("10.0.0.2", 80) : addr("10.0.0.1", 80);

  // The same seed and list give the same table as above, and a minimum of 0 lets the list be
  // emptied.
  AddressSelector without_other(0, 42);
  without_other.set_addresses({item("10.0.0.1", 80, 100), item("10.0.0.2", 80, 100)});
  ASSERT_TRUE(without_other.remove(other));
  EXPECT_EQ(without_other.pick_rendezvous("b", "k")->addr, chosen);
  ASSERT_TRUE(without_other.remove(chosen));
  EXPECT_FALSE(without_other.pick_rendezvous("b", "k"));

  // Removing the chosen address instead must pass its key on to the one that is left.
  AddressSelector without_chosen(0, 42);
  without_chosen.set_addresses({item("10.0.0.1", 80, 100), item("10.0.0.2", 80, 100)});
  ASSERT_TRUE(without_chosen.remove(chosen));
  EXPECT_EQ(without_chosen.pick_rendezvous("b", "k")->addr, other);
}

// With a fixed seed the table of bucket/key to address is fixed, whatever the
// order the list was shuffled into, and a removal moves only the keys that the
// removed address held.
TEST(AddressSelectorTest, RendezvousTableDependsOnlyOnTheList) {
  // Unequal weights send these picks through the logarithmic score rather than the shortcut for
  // uniform lists.
  const std::vector<AddressItem> items = {item("10.0.0.1", 80, 10), item("10.0.0.2", 80, 20),
                                          item("10.0.0.3", 80, 30), item("::1", 9000, 40)};
  // The pairs include an empty bucket, an empty key, and two pairs whose plain concatenation is
  // "bk".
  const std::pair<const char*, const char*> keys[] = {{"b", "k"}, {"b", "k2"}, {"bucket", "a/b/c"},
                                                      {"", "bk"}, {"x", ""},   {"b2", "k"}};
  AddressSelector first(1, 7);
  first.set_addresses(items);
  AddressSelector second(1, 7);
  // Each call shuffles its own copy, so equal picks from both selectors show that list order plays
  // no part.
  second.set_addresses(items);
  std::map<std::string, SocketAddress> table;
  for (const auto& [b, k] : keys) {
    const auto a = first.pick_rendezvous(b, k)->addr;
    EXPECT_EQ(second.pick_rendezvous(b, k)->addr, a) << b << "/" << k;
    table[std::string(b) + "/" + k] = a;
  }
  const auto removed = table["b/k"];
  ASSERT_TRUE(first.remove(removed));
  // An entry's score does not depend on the other entries, so a key whose winner remains keeps
  // that winner. Keys of the removed address are skipped, as they have to move.
  for (const auto& [b, k] : keys) {
    const auto before = table[std::string(b) + "/" + k];
    if (before != removed) {
      EXPECT_EQ(first.pick_rendezvous(b, k)->addr, before);
    }
  }
}

TEST(AddressSelectorTest, SeparatorKeepsBucketAndKeyApart) {
  // Chains the hash as pick_rendezvous does before it applies the seed: the bytes are b, 0, k here
  // and 0, b, k below. Without the zero byte both would hash "bk" and share an address.
  const std::uint64_t with_bucket = fnv1a64("k", fnv1a64(std::string_view("\0", 1), fnv1a64("b")));
  const std::uint64_t key_only = fnv1a64("bk", fnv1a64(std::string_view("\0", 1), fnv1a64("")));
  EXPECT_NE(with_bucket, key_only);
}

TEST(AddressSelectorTest, RemoveRespectsTheMinimumAndKeepsTheFlags) {
  AddressSelector one(1);
  one.set_addresses({item("10.0.0.1", 80, 100)});
  // The list is already at its minimum of 1, so even a listed address is refused.
  EXPECT_FALSE(one.remove(addr("10.0.0.1", 80)));

  AddressSelector uniform(1);
  uniform.set_addresses(
      {item("10.0.0.1", 80, 100), item("10.0.0.2", 80, 100), item("10.0.0.3", 80, 100)});
  EXPECT_TRUE(uniform.is_uniform());
  // An unknown address is refused although the size would allow a removal, and the list stays at
  // three.
  EXPECT_FALSE(uniform.remove(addr("10.0.0.9", 80)));
  EXPECT_TRUE(uniform.remove(addr("10.0.0.2", 80)));
  EXPECT_TRUE(uniform.is_uniform());
  // One weight of 100 has left the original 300.
  EXPECT_EQ(uniform.total_weight(), 200u);
  EXPECT_EQ(uniform.snapshot().size(), 2u);

  AddressSelector mixed(1);
  mixed.set_addresses({item("10.0.0.1", 80, 100), item("10.0.0.2", 80, 50)});
  EXPECT_FALSE(mixed.is_uniform());
}

TEST(AddressSelectorTest, TotalWeightDoesNotWrap) {
  AddressSelector selector(1);
  // These weights add up to 2^33, which would wrap to 0 in 32 bits and make the list look like one
  // of zeros.
  selector.set_addresses({item("10.0.0.1", 80, 0xFFFFFFFFu), item("10.0.0.2", 80, 0xFFFFFFFFu),
                          item("10.0.0.3", 80, 2)});
  EXPECT_EQ(selector.total_weight(), 2ULL * 0xFFFFFFFFu + 2);
  std::map<std::string, int> counts;
  for (int i = 0; i < 2000; ++i) counts[selector.pick_random()->addr.address().to_string()]++;
  // Each heavy address expects about 1000 of the 2000 draws; the weight of 2 is negligible beside
  // them.
  EXPECT_GT(counts["10.0.0.1"], 500);
  EXPECT_GT(counts["10.0.0.2"], 500);
}

}  // namespace
}  // namespace kiv_sdk::address
