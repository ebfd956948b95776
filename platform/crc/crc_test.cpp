/*
 * Checks CRC-64, CRC-32C and CRC-32 against fixed values and against split and streamed runs of
 * the same data, and CRC-64 also against its portable form. One parameterised suite then runs both
 * CRC-64 combine functions against CRCs of real concatenated data. Lengths too large to hash are
 * covered by comparing the two functions with each other. Random input comes from fixed seeds, so
 * a failure repeats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/crc/crc32.h"
#include "platform/crc/crc32c.h"
#include "platform/crc/crc64.h"

namespace platform::crc {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform; each
// draw keeps its low 8 bits.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283U);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
  const std::string check = "123456789";
  EXPECT_EQ(crc64_portable({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x995DC9BBDF1939FAULL);
}

TEST(Crc, EmptyInputKeepsTheRunningValue) {
  EXPECT_EQ(crc64(""), 0U);
  EXPECT_EQ(crc32c(""), 0U);
  EXPECT_EQ(crc32(""), 0U);
  EXPECT_EQ(crc64("", 0x1234), 0x1234U);
  EXPECT_EQ(crc32c("", 0x1234), 0x1234U);
  EXPECT_EQ(crc32("", 0x1234), 0x1234U);
  // A default span has a null data pointer, unlike the empty literals above.
  EXPECT_EQ(crc64(std::span<const std::uint8_t>{}), 0U);
}

TEST(Crc, ContinuingEqualsOneShot) {
  const auto data = random_bytes(100'003, 7);
  const std::span<const std::uint8_t> all(data);
  // Cuts at 0 and at the full size leave one side empty, where the running value must pass through
  // unchanged.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, data.size()}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(crc64(all.subspan(cut), crc64(all.first(cut))), crc64(all));
    EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.first(cut))), crc32c(all));
    EXPECT_EQ(crc32(all.subspan(cut), crc32(all.first(cut))), crc32(all));
  }
  EXPECT_EQ(crc64(all), crc64_portable(all));
}

TEST(Crc, StreamingDigestsEqualOneShot) {
  const auto data = random_bytes(65'537, 11);
  const std::span<const std::uint8_t> all(data);
  Crc64 c64;
  Crc32c c32c;
  Crc32 c32;
  // Pieces grow as 1, 4, 13, 40 and so on, starting at offsets 0, 1, 5, 18; std::min cuts the
  // eleventh to the 21256 bytes left. The offset must advance before step changes, or bytes would
  // be skipped.
  for (std::size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1) {
    auto piece = all.subspan(off, std::min(step, data.size() - off));
    c64.update(piece);
    c32c.update(piece);
    c32.update(piece);
  }
  EXPECT_EQ(c64.value(), crc64(all));
  EXPECT_EQ(c32c.value(), crc32c(all));
  EXPECT_EQ(c32.value(), crc32(all));

  c64.reset();
  c32c.reset();
  c32.reset();
  c64.update("123456789");
  c32c.update("123456789");
  c32.update("123456789");
  EXPECT_EQ(c64.value(), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(c32c.value(), 0xE3069283U);
  EXPECT_EQ(c32.value(), 0xCBF43926U);
}

using CombineFn = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t);

class Crc64Combine : public ::testing::TestWithParam<CombineFn> {};

TEST_P(Crc64Combine, KnownPieces) {
  const CombineFn combine = GetParam();
  EXPECT_EQ(crc64("12345"), 0x5DA746FFA5045CE9ULL);
  EXPECT_EQ(crc64("6789"), 0x8EA5EB02AD6E7911ULL);
  EXPECT_EQ(combine(0x5DA746FFA5045CE9ULL, 0x8EA5EB02AD6E7911ULL, 4), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(combine(crc64("abc"), crc64("def"), 3), crc64("abcdef"));
}

TEST_P(Crc64Combine, ZeroLengthGivesFirstCrc) {
  const CombineFn combine = GetParam();
  // 0x12345678 is not the CRC of an empty piece, which is 0; with length 0 it must be ignored.
  EXPECT_EQ(combine(0xDEADBEEF, 0x12345678, 0), 0xDEADBEEFU);
  EXPECT_EQ(combine(0xDEADBEEF, crc64(""), 0), 0xDEADBEEFU);
  // An empty first piece contributes nothing.
  EXPECT_EQ(combine(0, crc64("123456789"), 9), 0x995DC9BBDF1939FAULL);
}

TEST_P(Crc64Combine, AgreesWithCrcOfConcatenatedData) {
  const CombineFn combine = GetParam();
  const auto data = random_bytes(300'000, 3);
  const std::span<const std::uint8_t> all(data);
  for (std::size_t len1 : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    // The largest pair, 65536 + 234464, uses exactly the 300000 bytes. Lengths such as 255 and
    // 65535 have many bits set, 4096 only one.
    for (std::size_t len2 :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8},
          std::size_t{255}, std::size_t{4096}, std::size_t{65535}, std::size_t{234'464}}) {
      SCOPED_TRACE(testing::Message() << len1 << "+" << len2);
      auto a = all.first(len1);
      auto b = all.subspan(len1, len2);
      EXPECT_EQ(combine(crc64(a), crc64(b), len2), crc64(all.first(len1 + len2)));
    }
  }
}

TEST_P(Crc64Combine, IsAssociative) {
  const CombineFn combine = GetParam();
  const auto data = random_bytes(10'000, 5);
  const std::span<const std::uint8_t> all(data);
  auto a = all.first(1234), b = all.subspan(1234, 4321), c = all.subspan(5555);
  const auto left = combine(combine(crc64(a), crc64(b), b.size()), crc64(c), c.size());
  // The second operand covers b and c together, so its length is 4321 + 4445 = 8766.
  const auto right = combine(crc64(a), combine(crc64(b), crc64(c), c.size()), b.size() + c.size());
  EXPECT_EQ(left, right);
  EXPECT_EQ(left, crc64(all));
}

INSTANTIATE_TEST_SUITE_P(Both, Crc64Combine,
                         ::testing::Values(&crc64_combine, &crc64_combine_stepwise));

TEST(Crc64CombineLarge, ShortcutMatchesStepwiseForHugeLengths) {
  std::mt19937_64 gen(9);
  for (int i = 0; i < 200; ++i) {
    // The shift by 0 to 63 spreads len2 over small and large magnitudes; unshifted draws would
    // nearly all exceed 2^56.
    const std::uint64_t crc1 = gen(), crc2 = gen(), len2 = gen() >> (gen() % 64);
    EXPECT_EQ(crc64_combine(crc1, crc2, len2), crc64_combine_stepwise(crc1, crc2, len2)) << len2;
  }
  // With all 64 length bits set, the operator for each power of two takes part.
  EXPECT_EQ(crc64_combine(1, 2, ~std::uint64_t{0}),
            crc64_combine_stepwise(1, 2, ~std::uint64_t{0}));
}

}  // namespace
}  // namespace platform::crc
