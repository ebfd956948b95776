/*
 * Pins the client defaults and the parsing of storage class names, so that a changed initializer
 * or a looser match shows up as a failed test. Nothing here touches the network or disk.
 */
#include "orv_kiv_sdk/client_config.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/constant.h"

namespace orv_kiv_sdk::config {
namespace {

// Checks values from both sources: those assigned in default_client_config() and those that come
// only from member initializers, such as the retry count of 3.
TEST(DefaultClientConfigTest, Defaults) {
  const PublicKivConfig config = default_client_config();
  EXPECT_EQ(config.region, "cn-beijing");
  EXPECT_EQ(config.max_retry_count, 3);
  EXPECT_EQ(config.request_timeout_ms, 120000);
  EXPECT_EQ(config.connection_timeout_ms, 10000);
  EXPECT_EQ(config.max_connections, 1024);
  EXPECT_EQ(config.idle_connection_time_ms, 60000);
  EXPECT_EQ(config.dns_cache_minutes, 15);
  EXPECT_EQ(config.proxy_port, -1);
  EXPECT_EQ(config.expect_100_continue_threshold, 65536);
  EXPECT_EQ(config.high_latency_threshold_kib, 100);
  EXPECT_TRUE(config.enable_crc);
  EXPECT_TRUE(config.enable_verify_ssl);
  EXPECT_TRUE(config.auto_recognize_content_type);
  EXPECT_TRUE(config.dns_cache_async_refresh);
  EXPECT_FALSE(config.is_custom_domain);
  EXPECT_FALSE(config.disable_encoding_meta);
  EXPECT_TRUE(config.retryable_409_ecs.empty());
  EXPECT_TRUE(config.control_endpoint.empty());
  EXPECT_TRUE(config.proxy_host.empty());
}

// Matching is by whole text and case: lower case, a leading blank or a trailing blank each give
// nullopt rather than the nearest class.
TEST(StorageClassParseTest, ExactNamesOnly) {
  EXPECT_EQ(storage_class_from_text("IA"), StorageClass::Ia);
  EXPECT_EQ(storage_class_from_text("ARCHIVE"), StorageClass::Archive);
  EXPECT_EQ(storage_class_from_text("ARCHIVE_FR"), StorageClass::ArchiveFr);
  EXPECT_EQ(storage_class_from_text("ia"), std::nullopt);
  EXPECT_EQ(storage_class_from_text(" IA"), std::nullopt);
  EXPECT_EQ(storage_class_from_text("IA "), std::nullopt);
  EXPECT_EQ(storage_class_from_text(""), std::nullopt);
}

}  // namespace
}  // namespace orv_kiv_sdk::config
