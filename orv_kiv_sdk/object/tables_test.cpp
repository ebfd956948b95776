/*
 * Checks the built-in tables by size and by sample lookups, the one-time build of StaticTextMap
 * under concurrent first use, and the MIME type table. The exact sizes make an added, dropped or
 * duplicated entry fail even when no sample names it, because size() counts distinct keys. An edit
 * to a table therefore has to be matched by the numbers here.
 */
#include "orv_kiv_sdk/object/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orv_kiv_sdk/object/mime_type.h"

namespace orv_kiv_sdk::object {
namespace {

TEST(OperationTablesTest, Membership) {
  EXPECT_EQ(NON_IDEMPOTENT_OPERATIONS.size(), 10u);
  EXPECT_EQ(STREAM_BODY_OPERATIONS.size(), 4u);
  EXPECT_EQ(UPLOAD_OPERATIONS.size(), 12u);
  EXPECT_EQ(AUTO_CONTENT_TYPE_OPERATIONS.size(), 10u);
  EXPECT_EQ(RESERVED_HEADERS.size(), 8u);

  EXPECT_TRUE(UPLOAD_OPERATIONS.contains("PutObjectFromBuffer"));
  EXPECT_TRUE(AUTO_CONTENT_TYPE_OPERATIONS.contains("PutObjectFromBuffer"));
  // The buffer form uploads data and gets a content type, yet its body is not a one-time stream,
  // so only the plain name is in the stream group.
  EXPECT_FALSE(STREAM_BODY_OPERATIONS.contains("PutObjectFromBuffer"));
  EXPECT_TRUE(STREAM_BODY_OPERATIONS.contains("PutObject"));

  EXPECT_TRUE(UPLOAD_OPERATIONS.contains("UploadPart"));
  EXPECT_TRUE(STREAM_BODY_OPERATIONS.contains("UploadPart"));
  // A part takes no content type of its own; the call that starts the multipart upload is in that
  // group instead.
  EXPECT_FALSE(AUTO_CONTENT_TYPE_OPERATIONS.contains("UploadPart"));
  EXPECT_TRUE(AUTO_CONTENT_TYPE_OPERATIONS.contains("CreateMultipartUpload"));
  EXPECT_TRUE(NON_IDEMPOTENT_OPERATIONS.contains("CreateMultipartUpload"));
  // Operation names match by exact case.
  EXPECT_FALSE(NON_IDEMPOTENT_OPERATIONS.contains("createmultipartupload"));

  EXPECT_TRUE(RESERVED_HEADERS.contains("host"));
  EXPECT_FALSE(RESERVED_HEADERS.contains("Host"));
}

TEST(EndpointTablesTest, RegionsAndHosts) {
  const std::set<std::string_view> regions = {"cn-beijing",  "cn-shanghai",    "cn-guangzhou",
                                              "cn-hongkong", "ap-southeast-1", "ap-southeast-3"};
  // Equal sizes here, together with finding each region below, prove that both tables hold exactly
  // these regions and no others.
  ASSERT_EQ(REGION_ENDPOINTS.size(), regions.size());
  ASSERT_EQ(REGION_CONTROL_ENDPOINTS.size(), regions.size());
  for (auto region : regions) {
    auto data = REGION_ENDPOINTS.find(region);
    auto control = REGION_CONTROL_ENDPOINTS.find(region);
    // Stops the test before the dereferences below when a region is missing from either table.
    ASSERT_TRUE(data && control) << region;
    EXPECT_TRUE(data->starts_with("https://")) << *data;
    EXPECT_TRUE(control->starts_with("https://")) << *control;
    EXPECT_NE(*data, *control);
  }
  // This name exists only among the S3-compatible hosts and must not resolve as a region.
  EXPECT_FALSE(REGION_ENDPOINTS.contains("cn-beijing2"));
  EXPECT_EQ(S3_COMPATIBLE_HOSTS.size(), 14u);
  EXPECT_TRUE(S3_COMPATIBLE_HOSTS.contains("kiv-s3-cn-beijing2.orvane-kiv.example"));
}

TEST(StaticTextMapTest, ConcurrentFirstUseBuildsOneMap) {
  // Three pairs with a repeated key "a": the map should end with two entries, "a" -> "3" and "b"
  // -> "2". The array is static because the map keeps only a span over it.
  static constexpr TextPair kPairs[] = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  static const StaticTextMap map{kPairs};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<const void*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The loop index is captured by value because it changes while the threads run. The pointer
    // leads to the literal "2" itself, as the map stores views and copies no text.
    threads.emplace_back([&, i] { seen[i] = map.find("b")->data(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const void* p) { return p == seen[0]; }));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("a"), "3");  // a later pair replaces an earlier one
  EXPECT_EQ(map.find("c"), std::nullopt);
}

TEST(MimeTypeTest, Table) {
  ASSERT_EQ(MIME_TYPE_TABLE.size(), 538u);
  // is_sorted lets equal neighbours pass, so the map size checked next is what rules out duplicate
  // extensions: a repeated key would leave fewer than 538 entries.
  EXPECT_TRUE(
      std::is_sorted(MIME_TYPE_TABLE.begin(), MIME_TYPE_TABLE.end(),
                     [](const TextPair& a, const TextPair& b) { return a.first < b.first; }));
  EXPECT_EQ(build_mime_type_map(MIME_TYPE_TABLE).size(), 538u);
  EXPECT_EQ(MIME_TYPES.size(), 538u);

  std::map<std::string, int> by_top_level;
  int hashed = 0;
  for (const auto& [ext, type] : MIME_TYPE_TABLE) {
    std::string_view t = type;
    // Some types carry a leading '#'. It is counted and then cut off, so that
    // "#application/x-httpd-php" is tallied under "application".
    if (t.starts_with('#')) {
      ++hashed;
      t.remove_prefix(1);
    }
    ++by_top_level[std::string(t.substr(0, t.find('/')))];
  }
  EXPECT_EQ(hashed, 9);
  // The counts add up to 538, so each row falls under one of these top-level types.
  EXPECT_EQ(by_top_level, (std::map<std::string, int>{{"application", 285},
                                                      {"chemical", 69},
                                                      {"text", 63},
                                                      {"image", 41},
                                                      {"audio", 35},
                                                      {"video", 31},
                                                      {"model", 10},
                                                      {"message", 1},
                                                      {"x-conference", 1},
                                                      {"x-epoc", 1},
                                                      {"x-world", 1}}));

  // Samples of common types and unusual keys, such as "pcf.Z" with a dot and a capital, plus all
  // nine rows whose type starts with '#', which the lookup returns with the mark kept.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"3gp", "video/3gpp"},
      {"7z", "application/x-7z-compressed"},
      {"zip", "application/zip"},
      {"xz", "application/x-xz"},
      {"bin", "application/octet-stream"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"js", "application/javascript"},
      {"xml", "application/xml"},
      {"csv", "text/csv"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"mp4", "video/mp4"},
      {"wasm", "application/wasm"},
      {"gz", "application/gzip"},
      {"tgz", "application/x-gtar-compressed"},
      {"c++", "text/x-c++src"},
      {"pcf.Z", "application/x-font-pcf"},
      {"ts", "video/MP2T"},
      {"m3u8", "application/x-mpegURL"},
      {"orc", "audio/csound"},
      {"key", "application/pgp-keys"},
      {"cer", "chemical/x-cerius"},
      {"b", "chemical/x-molconn-Z"},
      {"php", "#application/x-httpd-php"},
      {"pht", "#application/x-httpd-php"},
      {"phtml", "#application/x-httpd-php"},
      {"php3", "#application/x-httpd-php3"},
      {"php3p", "#application/x-httpd-php3-preprocessed"},
      {"php4", "#application/x-httpd-php4"},
      {"php5", "#application/x-httpd-php5"},
      {"phps", "#application/x-httpd-php-source"},
      {"rhtml", "#application/x-httpd-eruby"},
  };
  for (const auto& [ext, type] : rows) EXPECT_EQ(mime_type_for_extension(ext), type) << ext;
  // Extensions are matched as given, without lowering, and an unknown or empty one gives no type
  // rather than a default.
  EXPECT_EQ(mime_type_for_extension("JSON"), std::nullopt);
  EXPECT_EQ(mime_type_for_extension("nope"), std::nullopt);
  EXPECT_EQ(mime_type_for_extension(""), std::nullopt);
}

}  // namespace
}  // namespace orv_kiv_sdk::object
