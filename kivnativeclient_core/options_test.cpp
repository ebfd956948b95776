/*
 * Checks the option records as plain values: setters replace or clear fields, clones are
 * independent of their source, and defaults are fixed. It also covers the conversions between
 * enums and their texts or numbers, including the inputs they refuse.
 */
#include "kivnativeclient_core/options.h"

#include <gtest/gtest.h>

#include "kivnativeclient_core/common/storage_class_text.h"

namespace kivnativeclient_core {
namespace {

TEST(WriteOptionsTest, EmptyValueAndSetters) {
  WriteOptions options;
  options.set_content_type("text/plain");
  EXPECT_EQ(options.content_type, "text/plain");
  // Tests presence, not content: an optional holding an empty string would count as set and fail
  // here.
  EXPECT_FALSE(options.storage_class || options.if_match || options.website_redirect_location ||
               options.canned_acl || options.sse || options.write_part_size);
  EXPECT_FALSE(options.forbid_overwrite);

  options.set_content_type("a");
  options.set_content_type("b");
  EXPECT_EQ(options.content_type, "b");
  options.set_content_type(std::nullopt);
  EXPECT_FALSE(options.content_type.has_value());

  options.set_sse(SseCustomize{"key", "md5"});
  options.set_sse(std::nullopt);
  EXPECT_FALSE(options.sse.has_value());
  options.set_sse(SseKms{"id"});
  // The clone is taken while the source holds SseKms; switching the source to SseKiv afterwards
  // must leave the clone's variant alone.
  WriteOptions copy = options.clone();
  options.set_sse(SseKiv{});
  EXPECT_EQ(std::get<SseKms>(*copy.sse).key_id, "id");
}

TEST(ObjectMetaTest, CloneOutlivesItsSource) {
  auto source = std::make_unique<ObjectMeta>();
  source->set_meta({{"k", "v"}});
  source->set_cache_control("no-cache");
  source->expires = platform::time::from_unix_nanos(1'700'000'000'000'000'000);
  source->metadata_directive = MetadataDirective::ReplaceNew;
  // Both copies are made before the source is destroyed, so the comparison reads only data that
  // the copies own themselves.
  const ObjectMeta copy = source->clone();
  const ObjectMeta expected = *source;
  source.reset();
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(ObjectMeta::default_value(), ObjectMeta{});
}

TEST(OptionEnumsTest, TextsAndNumbers) {
  EXPECT_EQ(to_text(MetadataDirective::ReplaceNew), "REPLACE_NEW");
  EXPECT_EQ(metadata_directive_from_text("REPLACE_NEW"), MetadataDirective::ReplaceNew);
  EXPECT_EQ(metadata_directive_from_text("REPLACE"), MetadataDirective::Replace);
  EXPECT_EQ(metadata_directive_from_text("replace"), std::nullopt);

  EXPECT_EQ(check_exists_mode_from_number(2), CheckExistsMode::Skip);
  // These are the nearest numbers on either side of the accepted range 0 to 2.
  for (std::int64_t bad : {-1, 3}) {
    auto r = check_exists_mode_from_number(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().client()->message,
              "checkExistsMode must be 0 (None), 1 (Forbid), or 2 (Skip)");
  }
}

TEST(DeleteOptionsTest, Defaults) {
  const DeleteOptions d = DeleteOptions::default_value();
  EXPECT_EQ(d.delete_all_batch_size, 100);
  EXPECT_EQ(d.native_retry_count, 3);
  EXPECT_EQ(d.retry_interval_millis, 1000);
  EXPECT_EQ(d.delete_list_max_keys, 1000);
  EXPECT_EQ(d.native_retryable_codes,
            (std::set<std::string>{"ExceedAccountQPSLimit", "ExceedAccountRateLimit",
                                   "ExceedBucketQPSLimit", "ExceedBucketRateLimit", "InternalError",
                                   "ServiceUnavailable", "SlowDown", "TooManyRequests"}));
  // The same options pass through a PathOptions into a RenameOptions; the final equality compares
  // every field, including the set of codes.
  PathOptions path;
  path.set_delete_options(d);
  path.set_canned_acl("private");
  RenameOptions rename;
  rename.set_canned_acl(path.canned_acl);
  rename.set_delete_options(path.delete_options);
  EXPECT_EQ(rename.delete_options, d);
}

TEST(StorageClassTextTest, AbsentIsNotEmpty) {
  // An absent class must stay absent, so that a caller can tell it from an empty text.
  EXPECT_EQ(common::storage_class_text(std::nullopt), std::nullopt);
  EXPECT_EQ(common::storage_class_text(orv_kiv_sdk::StorageClass::IntelligentTiering),
            "INTELLIGENT_TIERING");
}

}  // namespace
}  // namespace kivnativeclient_core
