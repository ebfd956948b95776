/*
 * Checks the option rules that work on plain C++ values, so no Java environment is needed: canned
 * ACL validation, the order of the delete option checks, and the conversion to the core write
 * options. Refusals are compared by their whole message, so a change of wording fails here too.
 */
#include "kivnativeclient_jni/kiv_client/java_options.h"

#include <gtest/gtest.h>

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;

// The names stand in the order the validator must print them.
constexpr const char* kAclMessage =
    "cannedAcl must be one of: private, public-read, public-read-write, authenticated-read, "
    "bucket-owner-read, bucket-owner-full-control, bucket-owner-entrusted";

TEST(JavaOptionsTest, CannedAclIsTrimmedMatchedExactlyOrRefused) {
  EXPECT_EQ(validate_canned_acl(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(validate_canned_acl(" \t ").value(), std::nullopt);
  EXPECT_EQ(validate_canned_acl(" private ").value(), "private");
  EXPECT_EQ(validate_canned_acl("bucket-owner-entrusted").value(), "bucket-owner-entrusted");
  // Wrong case, a mere prefix of "public-read" and two valid names joined by a comma: the whole
  // trimmed value has to match one name.
  for (const char* bad : {"Private", "public", "private,public-read"})
    EXPECT_EQ(validate_canned_acl(bad).error().message, kAclMessage) << bad;
}

TEST(JavaOptionsTest, DeleteOptionChecksRunInTheirOrder) {
  struct Case {
    std::int32_t batch;
    std::int32_t retries;
    std::int64_t interval;
    std::int32_t list_max;
    const char* message;
  };
  // The first three rows break a later check as well, so the message shows which check ran first.
  // Row three passes batch 1 and interval 0, then fails on list max 0 although the retry count is
  // -1 too.
  const Case cases[] = {
      {0, -1, 0, 0, "delete batch size must be positive and retry interval must not be negative"},
      {1, -1, -1, 0, "delete batch size must be positive and retry interval must not be negative"},
      {1, -1, 0, 0, "delete list max keys must be positive"},
      {1, -1, 0, 1, "nativeRetryCount must be greater than or equal to zero"},
  };
  for (const auto& c : cases) {
    auto built = build_delete_options(c.batch, c.retries, c.interval, {}, c.list_max);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.message);
    EXPECT_EQ(built.error().status_code, 0);
  }
}

TEST(JavaOptionsTest, DeleteOptionsReplaceEveryDefaultIncludingTheCodes) {
  auto built = build_delete_options(7, 0, 0, {"SlowDown"}, 9).value();
  EXPECT_EQ(built.delete_all_batch_size, 7);
  EXPECT_EQ(built.native_retry_count, 0);
  EXPECT_EQ(built.retry_interval_millis, 0);
  EXPECT_EQ(built.delete_list_max_keys, 9);
  EXPECT_EQ(built.native_retryable_codes, (std::set<std::string>{"SlowDown"}));
  // An empty code set stays empty instead of falling back to the defaults.
  EXPECT_TRUE(build_delete_options(1, 0, 0, {}, 1).value().native_retryable_codes.empty());
}

TEST(JavaOptionsTest, WriteOptionsCarryOnlyWhatJavaGave) {
  core::WriteOptions expected;
  expected.content_type = "text/plain";
  expected.canned_acl = "private";
  expected.forbid_overwrite = true;
  EXPECT_EQ(to_write_options(
                {.content_type = "text/plain", .canned_acl = "private", .forbid_overwrite = true}),
            expected);
  EXPECT_EQ(to_write_options({}), core::WriteOptions{});
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
