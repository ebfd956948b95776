/*
 * Checks the SHA-256, HMAC-SHA-256, MD5, Base64 and hex helpers against published vectors and
 * against each other. One-shot results serve as the reference for the streaming digests and for
 * the reusable HMAC key. The text codecs are run in both directions and also given malformed
 * input, which must yield an empty optional. Many digests are compared as hex, so those checks
 * rely on hex_lower as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/md5.h"
#include "platform/crypto/sha256.h"

namespace platform::crypto {
namespace {

// ASSERT_TRUE needs a function returning void, so a bad text is recorded with EXPECT_TRUE and an
// empty string is returned instead of dereferencing an empty optional.
std::string bytes_of_hex(std::string_view hex) {
  auto v = hex_decode(hex);
  EXPECT_TRUE(v.has_value()) << hex;
  return v ? std::string(v->begin(), v->end()) : std::string();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("abc")), sha256_hex("abc"));
}

TEST(Sha256, StreamingEqualsOneShotAndRestarts) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 h;
  // The 56 bytes go in as eleven pieces of 5 and one of 1, since substr stops at the end of the
  // text. SHA-256 padding needs at least 9 more bytes, which exceeds one 64-byte block, so
  // finish() has to process a second one.
  for (std::size_t i = 0; i < text.size(); i += 5) h.update(text.substr(i, 5));
  EXPECT_EQ(hex_lower(h.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // No reset comes between: finish() itself must have left the context ready for a new message.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

// Key and data are std::string because they hold arbitrary bytes, with lengths that do not depend
// on a terminator.
struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  const char* mac_hex;  // full or truncated (case 5) HMAC-SHA-256
};

class Rfc4231 : public ::testing::TestWithParam<HmacCase> {};

TEST_P(Rfc4231, Vector) {
  const auto& c = GetParam();
  const std::string mac = hex_lower(hmac_sha256(c.key, c.data));
  // Only as many digits as the case lists are compared: 32 of the 64 for the truncated one, all 64
  // for the others.
  EXPECT_EQ(mac.substr(0, std::string_view(c.mac_hex).size()), c.mac_hex);
  // A key set up once gives the same answer for every message signed with it.
  const HmacSha256Key key(
      std::span(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size()));
  // Signing a different message in between and then repeating the first shows that sign() leaves
  // the key's stored states unchanged.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(hex_lower(key.sign(c.data)).substr(0, std::string_view(c.mac_hex).size()), c.mac_hex);
    EXPECT_EQ(key.sign("other"), hmac_sha256(c.key, "other"));
  }
}

// Keys of 131 bytes exceed the 64-byte block and take the path that hashes the key first; the
// shorter ones are zero-padded. The lambda names each test after its case, and GoogleTest requires
// such names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc4231,
    ::testing::Values(
        HmacCase{"Case1", std::string(20, '\x0b'), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Case2", "Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"Case4", bytes_of_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
                 std::string(50, '\xcd'),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"Case5Truncated", std::string(20, '\x0c'), "Test With Truncation",
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"Case6LongKey", std::string(131, '\xaa'),
                 "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"Case7LongKeyAndData", std::string(131, '\xaa'),
                 "This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm.",
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hmac, EmptyKeyEqualsZeroPaddedKey) {
  // Keys of 0 and of 32 zero bytes both fill up to the same 64-byte block of zeros, so their MACs
  // must match.
  EXPECT_EQ(hmac_sha256("", "msg"), hmac_sha256(std::string(32, '\0'), "msg"));
  EXPECT_EQ(hex_lower(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Md5, KnownDigestsAndStreaming) {
  EXPECT_EQ(hex_lower(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_lower(md5("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
  Md5 m;
  m.update("The quick brown fox ");
  m.update("jumps over the lazy dog");
  EXPECT_EQ(m.finish(), md5("The quick brown fox jumps over the lazy dog"));
  // Content-MD5 form: Base64 of the raw digest.
  EXPECT_EQ(base64_encode(md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Base64, Rfc4648Vectors) {
  // Lengths 0 to 6 cover each remainder modulo 3, hence no, two and one padding characters.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  // The 24 bits split into the values 62, 63, 63, 62, exactly the two symbols in which the
  // alphabets differ.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-__-");
  EXPECT_EQ(base64url_encode_nopad("f"), "Zg");
  auto back = base64url_decode_nopad("-__-");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  EXPECT_EQ(base64url_decode_nopad("Zm8").value(), (std::vector<std::uint8_t>{'f', 'o'}));
}

TEST(Base64, RejectsMalformedText) {
  // Covers missing, short and excess padding, a lone symbol, white space, nonzero unused bits
  // ("Zh=="), a URL-safe character and a '=' before the end.
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "Zh==", "+//-", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // Here padding itself is an error, as are a lone symbol, the standard alphabet and nonzero
  // unused bits.
  for (const char* bad : {"Zg==", "Z", "+//+", "Zh"}) {
    EXPECT_FALSE(base64url_decode_nopad(bad).has_value()) << bad;
  }
}

TEST(Hex, EncodeAndDecode) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(hex_lower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_decode("0001ABff").value(), (std::vector<std::uint8_t>{0x00, 0x01, 0xab, 0xff}));
  EXPECT_EQ(hex_decode("").value(), std::vector<std::uint8_t>{});
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  // Every byte value, appended after text already there.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = "prefix:";
  // 256 bytes make sixteen whole vector steps, so where SSE2 is available this call never reaches
  // the bytewise tail.
  append_hex_lower(text, all);
  ASSERT_EQ(text.size(), 7 + 512u);
  EXPECT_EQ(text.substr(0, 7 + 8), "prefix:00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(std::string_view(text).substr(7)).value(), all);
  // A length that leaves bytes after whole sixteen-byte steps.
  EXPECT_EQ(hex_lower(std::span(all).subspan(0xe0, 19)), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2");
}

}  // namespace
}  // namespace platform::crypto
