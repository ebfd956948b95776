/*
 * Calls the conversion helpers directly on plain SDK inputs and request information, with no
 * client and no request. The cases pin the edges that callers depend on: the numeric limits of
 * listing checksums, which encryption fields stay empty, whose content type wins, and when a bad
 * checksum header is an error or just absent.
 */
#include "kivnativeclient_core/uni_client_kiv/convert.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/object/upload_inputs.h"
#include "orv_kiv_sdk/rate_limiter.h"

namespace kivnativeclient_core::uni_client_kiv {
namespace {

struct Crc64Case {
  const char* text;
  std::uint64_t expected;
};

class ListingCrc64 : public ::testing::TestWithParam<Crc64Case> {};

TEST_P(ListingCrc64, ReadsLeniently) {
  EXPECT_EQ(lenient_crc64(GetParam().text), GetParam().expected) << GetParam().text;
}

// The largest 64-bit value is kept and the next one gives 0. A lone "+" is empty once the sign is
// removed. Blanks are not trimmed, so " 12" gives 0, whereas the response header parser below
// accepts " 42 ".
INSTANTIATE_TEST_SUITE_P(Cases, ListingCrc64,
                         ::testing::Values(Crc64Case{"", 0}, Crc64Case{"123", 123},
                                           Crc64Case{"+123", 123}, Crc64Case{"+", 0},
                                           Crc64Case{"-", 0}, Crc64Case{"-1", 0},
                                           Crc64Case{"12a3", 0}, Crc64Case{" 12", 0},
                                           Crc64Case{"18446744073709551615", 18446744073709551615u},
                                           Crc64Case{"18446744073709551616", 0}));

// The same reading with a 32-bit range: 4294967295 fits and 4294967296 does not. Faults give none
// instead of 0, so a real "0" stays recognisable.
TEST(ListingCrc32c, ReadsLeniently) {
  EXPECT_EQ(lenient_crc32c(std::nullopt), std::nullopt);
  EXPECT_EQ(lenient_crc32c(std::string("0")), 0u);
  EXPECT_EQ(lenient_crc32c(std::string("+7")), 7u);
  EXPECT_EQ(lenient_crc32c(std::string("4294967295")), 4294967295u);
  EXPECT_EQ(lenient_crc32c(std::string("4294967296")), std::nullopt);
  EXPECT_EQ(lenient_crc32c(std::string("")), std::nullopt);
  EXPECT_EQ(lenient_crc32c(std::string("-1")), std::nullopt);
}

TEST(AdapterConversion, EncryptionTable) {
  orv_kiv_sdk::PutObjectFromBufferInput input;
  apply_sse(input, input, Sse{SseKiv{}});
  EXPECT_EQ(input.server_side_encryption, "AES256");
  EXPECT_TRUE(input.ssec_algorithm.empty());

  // Starts from a fresh input, so that fields set by the previous case cannot satisfy or spoil the
  // next checks.
  input = {};
  apply_sse(input, input, Sse{SseKms{"key-id"}});
  EXPECT_EQ(input.server_side_encryption, "kms");
  EXPECT_EQ(input.server_side_encryption_key_id, "key-id");

  input = {};
  apply_sse(input, input, Sse{SseCustomize{"key", "md5"}});
  // With a customer key the service-side mode must stay empty; only the customer key group is
  // filled.
  EXPECT_TRUE(input.server_side_encryption.empty());
  EXPECT_EQ(input.ssec_algorithm, "AES256");
  EXPECT_EQ(input.ssec_key, "key");
  EXPECT_EQ(input.ssec_key_md5, "md5");

  // Reads and parts take only the customer key.
  orv_kiv_sdk::SsecFields fields;
  apply_ssec(fields, Sse{SseKms{"key-id"}});
  apply_ssec(fields, Sse{SseKiv{}});
  EXPECT_TRUE(fields.ssec_algorithm.empty());
  orv_kiv_sdk::CopySourceSsecFields source;
  apply_copy_source_ssec(source, Sse{SseCustomize{"k", "m"}});
  EXPECT_EQ(source.copy_source_ssec_algorithm, "AES256");
  EXPECT_EQ(source.copy_source_ssec_key, "k");
  EXPECT_EQ(source.copy_source_ssec_key_md5, "m");
}

// The options must be applied before the metadata, since apply_meta fills the content type only
// while it is empty. In the second case the reverse order would let the options' "" overwrite
// "image/png".
TEST(AdapterConversion, MetadataContentTypeOnlyWhenOptionsGaveNone) {
  ObjectMeta meta;
  meta.content_type = "image/png";
  meta.cache_control = "no-cache";
  meta.meta = {{"a", "b"}};
  orv_kiv_sdk::PutObjectFromBufferInput given;
  apply_put_options(given, WriteOptions{.content_type = "text/plain"});
  apply_meta(given, meta);
  EXPECT_EQ(given.content_type, "text/plain");
  EXPECT_EQ(given.cache_control, "no-cache");
  // The metadata was passed by value from a named variable, so it is still complete for this
  // comparison and for the second case.
  EXPECT_EQ(given.meta, meta.meta);

  orv_kiv_sdk::PutObjectFromBufferInput empty;
  apply_put_options(empty, WriteOptions{.content_type = ""});
  apply_meta(empty, meta);
  EXPECT_EQ(empty.content_type, "image/png");
}

TEST(AdapterConversion, OnlyThePublicCloudLimiterIsHandedOn) {
  auto own = orv_kiv_sdk::RateLimiter::create(10, 10);
  // The very same limiter must come back, so that its budget stays shared with its other holders.
  EXPECT_EQ(kiv_rate_limiter(UniRateLimiter{own}), own);
  EXPECT_EQ(kiv_rate_limiter(std::nullopt), nullptr);
  EXPECT_EQ(
      kiv_rate_limiter(UniRateLimiter{std::shared_ptr<orv_pel_sdk::rate_limiter::RateLimiter>{}}),
      nullptr);
}

TEST(AdapterConversion, AMalformedCrc32cOfACarriedOutWriteReadsAsAbsent) {
  orv_kiv_sdk::RequestInfo info;
  info.header["x-kiv-hash-crc32c"] = "not a number";
  // False means that parsing failed. A missing header would be a success holding none, as the
  // first check of the next test shows.
  EXPECT_FALSE(crc32c_of(info));
  // The operation name only feeds the warning text and has no influence on the result.
  EXPECT_EQ(written_crc32c(info, "PutObject"), std::nullopt);
  info.header["x-kiv-hash-crc32c"] = "42";
  EXPECT_EQ(written_crc32c(info, "PutObject"), 42u);
}

TEST(AdapterConversion, Crc32cHeader) {
  orv_kiv_sdk::RequestInfo info;
  EXPECT_EQ(crc32c_of(info), std::nullopt);
  info.header["x-kiv-hash-crc32c"] = " 42 ";
  EXPECT_EQ(crc32c_of(info), 42u);
  // Both spellings are now in the map, and the parser matches names without regard to case. It
  // finds 42 and 43 for one header and must refuse to choose.
  info.header["X-Kiv-Hash-Crc32c"] = "43";
  auto conflict = crc32c_of(info);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().client()->message,
            "conflicting values for CRC32C header x-kiv-hash-crc32c");
  // Removes the second spelling; otherwise the conflict could hide the range error tested next.
  info.header.erase("X-Kiv-Hash-Crc32c");
  info.header["x-kiv-hash-crc32c"] = "4294967296";
  auto bad = crc32c_of(info);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message,
            "parse x-kiv-hash-crc32c with input 4294967296 as CRC32C failed");
}

}  // namespace
}  // namespace kivnativeclient_core::uni_client_kiv
