/*
 * Checks the digest, HMAC and CRC-64 helpers against fixed vectors and against each other.
 * Variants that take different argument types must agree on the same bytes, and combined checksums
 * must equal the checksum of the joined text.
 */
#include "orv_kiv_sdk/internal.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crc/crc64.h"
#include "platform/crypto/hex.h"

namespace orv_kiv_sdk::internal {
namespace {

using platform::crypto::hex_lower;

TEST(Digests, Sha256HexOfEmptyInput) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>{}), sha256_hex(""));
}

// The message is the first argument and the key the second; swapping them would still compile, and
// only the fixed digests would reveal it.
TEST(Digests, HmacTakesMessageFirst) {
  // RFC 4231 case 2 (key "Jefe").
  EXPECT_EQ(hex_lower(hmac_sha256("what do ya want for nothing?", "Jefe")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 4231 case 6: a 131-byte key is hashed first.
  EXPECT_EQ(hex_lower(hmac_sha256("Test Using Larger Than Block-Size Key - Hash Key First",
                                  std::string(131, '\xaa'))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Digests, Key32VariantAgreesWithGeneralHmac) {
  Digest32 key;
  // Gives the bytes 1, 8, 15 up to 218, all distinct, so a misplaced key byte changes the result.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
  EXPECT_EQ(hmac_sha256_key32("region", key), hmac_sha256("region", key_text));
  // A signing chain: each link keys the next.
  const Digest32 first = hmac_sha256("20240102", "secret");
  const Digest32 second = hmac_sha256_key32("cn-north-1", first);
  EXPECT_EQ(second, hmac_sha256("cn-north-1",
                                std::string_view(reinterpret_cast<const char*>(first.data()), 32)));
}

TEST(Crc64Combine, EdgeCases) {
  EXPECT_EQ(crc64_combine(0x5DA746FFA5045CE9ULL, 0x8EA5EB02AD6E7911ULL, 4), 0x995DC9BBDF1939FAULL);
  // A second block of length zero leaves the first checksum as it is, even when the second
  // checksum is not zero.
  EXPECT_EQ(crc64_combine(42, 7, 0), 42U);
  EXPECT_EQ(crc64_combine(42, 0, 0), 42U);
  const auto a = platform::crc::crc64("abc"), b = platform::crc::crc64("defg"),
             c = platform::crc::crc64("hi");
  // The length argument belongs to the right-hand block: 4 for "defg", 2 for "hi", and 6 once
  // those two are joined. Either grouping must give the same value.
  EXPECT_EQ(crc64_combine(crc64_combine(a, b, 4), c, 2),
            crc64_combine(a, crc64_combine(b, c, 2), 6));
  EXPECT_EQ(crc64_combine(crc64_combine(a, b, 4), c, 2), platform::crc::crc64("abcdefghi"));
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
