/*
 * Checks CRC-64 combination against known checksums, and CRC-32C headers from name matching down
 * to the accepted number format. Header and value tests look at two layers of the result: whether
 * the call succeeded at all, and then whether it carries a number or none. The error texts are
 * compared in full, so rewording them in the code breaks these tests.
 */
#include "kivnativeclient_core/common/crc.h"

#include <gtest/gtest.h>

#include <string>

namespace kivnativeclient_core::common {
namespace {

// The length passed is that of the second piece: 3 for "def", 7 for the 'y' run and 1000 when the
// 'x' run comes second.
TEST(Crc64CombineTest, CombinesConcatenatedPieces) {
  constexpr std::uint64_t kAbc = 0x2CD8094A1A277627;
  constexpr std::uint64_t kDef = 0x1B4421C40BF0643A;
  EXPECT_EQ(crc64_combine(kAbc, kDef, 3), 0xD08E9F8545A700F4u);  // "abcdef"
  // 1000 times 'x' followed by 7 times 'y', and the other way round.
  constexpr std::uint64_t kX1000 = 0xC1F2D74D6BCD5885;
  constexpr std::uint64_t kY7 = 0xE989D7478E5BC87F;
  EXPECT_EQ(crc64_combine(kX1000, kY7, 7), 0xCC035CAD9E8DE3DEu);
  EXPECT_EQ(crc64_combine(kY7, kX1000, 1000), 0x2931C694552806C5u);
}

// The CRC-64/XZ of no bytes is 0, so an empty first piece is given as 0 with the real length of
// the second.
TEST(Crc64CombineTest, EmptyPiecesLeaveTheOtherCrc) {
  EXPECT_EQ(crc64_combine(0x1234, 0xFFFF, 0), 0x1234u);
  EXPECT_EQ(crc64_combine(0, 0x1B4421C40BF0643A, 3), 0x1B4421C40BF0643Au);
}

orv_kiv_sdk::HeaderMap headers(std::initializer_list<std::pair<const std::string, std::string>> l) {
  return orv_kiv_sdk::HeaderMap(l);
}

constexpr std::string_view kName = "x-kiv-hash-crc32c";

TEST(GetCrc32cHeaderTest, MatchesTheNameIgnoringAsciiCase) {
  const auto got = get_crc32c_header(headers({{"X-Kiv-Hash-CRC32C", "  123\t"}}), kName);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 123u);
}

// A header for a different checksum is present, and its value must not be picked up.
TEST(GetCrc32cHeaderTest, AbsentHeaderGivesNone) {
  const auto got = get_crc32c_header(headers({{"x-kiv-hash-crc64ecma", "5"}}), kName);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

// The two names differ only in case, so both match kName. " 5" equals "5" once trimmed, while "6"
// is a conflict even though it would parse.
TEST(GetCrc32cHeaderTest, RepeatedHeadersMustAgreeAfterTrimming) {
  const auto same =
      get_crc32c_header(headers({{"X-KIV-HASH-CRC32C", "5"}, {std::string(kName), " 5"}}), kName);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, 5u);

  const auto conflict =
      get_crc32c_header(headers({{"X-KIV-HASH-CRC32C", "5"}, {std::string(kName), "6"}}), kName);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().client()->message,
            "conflicting values for CRC32C header x-kiv-hash-crc32c");
}

// Leading zeros do not count towards the range: "0004294967295" is 2^32 - 1, the largest value
// that fits.
TEST(ParseCrc32cValueTest, AcceptsUnsignedDecimalWithin32Bits) {
  const struct {
    std::optional<std::string_view> input;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space only
      {"4294967295", 4294967295u},
      {"0004294967295", 4294967295u},
      {"0", 0u},
      {"\u2003 42\u00a0", 42u},
  };
  for (const auto& c : cases) {
    const auto got = parse_crc32c_value(c.input, kName);
    ASSERT_TRUE(got.has_value()) << c.input.value_or("<none>");
    EXPECT_EQ(*got, c.expected) << c.input.value_or("<none>");
  }
}

TEST(ParseCrc32cValueTest, RejectsSignsHexAndOverflowWithTheTrimmedText) {
  // "4294967296" is 2^32, one too many; "1 2" fails because only outer white space is trimmed; the
  // last entry is a decimal digit in Unicode but not in ASCII.
  for (const std::string_view input : {"+5", "-5", "0x10", "4294967296", "1 2", "12a", "\u0665"}) {
    const auto got = parse_crc32c_value(input, kName);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().client()->message,
              "parse x-kiv-hash-crc32c with input " + std::string(input) + " as CRC32C failed");
  }
  const auto padded = parse_crc32c_value(" -5 ", kName);
  ASSERT_FALSE(padded.has_value());
  EXPECT_EQ(padded.error().client()->message,
            "parse x-kiv-hash-crc32c with input -5 as CRC32C failed");
}

}  // namespace
}  // namespace kivnativeclient_core::common
