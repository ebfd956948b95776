/*
 * Checks the content type chosen from a key and the final URL text, byte for byte. Requests are
 * built by request_of against the fixed endpoint of test_config. Where a query value needs
 * escaping, the test signs the request first, because signing encodes the values in place and the
 * URL builder only copies them. The remaining tests call the builder directly.
 */
#include "orv_kiv_sdk/internal/request_url.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/auth/signer.h"

namespace orv_kiv_sdk::internal {
namespace {

// The port is part of the domain, so the expected URLs also show that the bucket goes in front of
// the host and leaves the port in place.
config::ClientConfig test_config() {
  config::ClientConfig config;
  config.region = "cn-beijing";
  config.scheme = "https://";
  config.domain = "kiv.example.com:8443";
  return config;
}

DocumentRequest request_of(std::string_view operation, std::string key) {
  DocumentRequest request;
  request.operation = operation;
  request.bucket = "bkt";
  request.key = std::move(key);
  return request;
}

TEST(AutoSetContentTypeTest, Cases) {
  // In `given`, nullopt means the caller set no header; in `expected`, it means none may be added.
  // The rows cover each reason to add nothing: an operation outside the table, an existing header,
  // no usable extension, an unknown extension and the switch being off. "photo.JPG" shows that the
  // extension is matched in lower case.
  const struct {
    std::string_view operation;
    std::string key;
    std::optional<std::string> given;
    bool flag;
    std::optional<std::string> expected;
  } cases[] = {
      {"PutObject", "photo.JPG", std::nullopt, true, "image/jpeg"},
      {"UploadPart", "photo.JPG", std::nullopt, true, std::nullopt},
      {"PutObject", "photo.jpg", "text/plain", true, "text/plain"},
      {"PutObjectFromBuffer", "a.tar.gz", std::nullopt, true, "application/gzip"},
      {"CreateMultipartUpload", "dir.v1/README", std::nullopt, true, std::nullopt},
      {"PutObject", "ends.", std::nullopt, true, std::nullopt},
      {"PutObject", "noext", std::nullopt, true, std::nullopt},
      {"PutObject", "a.zip", std::nullopt, false, std::nullopt},
      {"PutSymlink", "a.7z", std::nullopt, true, "application/x-7z-compressed"},
      {"ModifyObjectFromBuffer", "a.zip", std::nullopt, true, std::nullopt},
      {"PutObject", "a.unknownext", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = request_of(c.operation, c.key);
    if (c.given) request.header.emplace("Content-Type", *c.given);
    auto_set_content_type(request, c.flag);
    const auto it = request.header.find("Content-Type");
    // Keeps a missing header distinct from one with an empty value.
    const std::optional<std::string> actual =
        it == request.header.end() ? std::nullopt : std::optional<std::string>(it->second);
    EXPECT_EQ(actual, c.expected) << c.operation << " " << c.key;
  }
}

TEST(BuildRequestUrlTest, VirtualHostKeyAndQuery) {
  auto config = test_config();
  auto request = request_of("PutObject", "dir/a b.txt");
  EXPECT_EQ(build_request_url(request, config).value(),
            "https://bkt.kiv.example.com:8443/dir/a%20b.txt");
  // A custom domain already stands for the bucket, so "bkt." disappears from the host while the
  // key is unchanged.
  config.is_custom_domain = true;
  EXPECT_EQ(build_request_url(request, config).value(),
            "https://kiv.example.com:8443/dir/a%20b.txt");

  config.is_custom_domain = false;
  auto bucket_level = request_of("HeadBucket", "");
  // An empty key adds no trailing "/", and an empty query map, like an absent one, adds no "?".
  EXPECT_EQ(build_request_url(bucket_level, config).value(), "https://bkt.kiv.example.com:8443");
  bucket_level.query = RequestStringMap{};
  EXPECT_EQ(build_request_url(bucket_level, config).value(), "https://bkt.kiv.example.com:8443");
  // Parameters come out in the map's name order, not in the order written here, and an empty value
  // still gets its "=".
  bucket_level.query = RequestStringMap{{"uploads", ""}, {"encoding-type", "url"}};
  EXPECT_EQ(build_request_url(bucket_level, config).value(),
            "https://bkt.kiv.example.com:8443?encoding-type=url&uploads=");
}

TEST(BuildRequestUrlTest, QueryNamesCannotAddParameters) {
  auto request = request_of("GetObject", "k");
  // Written raw, the first name would end at "&", start a second parameter and open a fragment at
  // "#". Encoded, each name stays one parameter.
  request.query = RequestStringMap{{"a&admin=1#frag", "v"}, {"x=y", ""}};
  ASSERT_TRUE(auth::sign_request(request, GenericOptions{}, {}, test_config()));
  const auto url = build_request_url(request, test_config());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://bkt.kiv.example.com:8443/k?a%26admin%3D1%23frag=v&x%3Dy=");
  EXPECT_EQ(url->find('#'), std::string::npos);
}

TEST(BuildRequestUrlTest, SignedValuesAppearEncoded) {
  auto request = request_of("GetObject", "k");
  request.query = RequestStringMap{{"response-content-type", "text/plain; a=b"}};
  // Signing rewrites the query of this request, so the later URL carries "%2F", "%3B", "%20" and
  // "%3D" in the value.
  ASSERT_TRUE(auth::sign_request(request, GenericOptions{}, {}, test_config()));
  EXPECT_EQ(build_request_url(request, test_config()).value(),
            "https://bkt.kiv.example.com:8443/k?response-content-type=text%2Fplain%3B%20a%3Db");
}

TEST(BuildRequestUrlTest, BucketIsCheckedBeforeItReachesTheHost) {
  auto config = test_config();
  auto request = request_of("GetObject", "k");
  // Long enough and without hyphens at its ends, this name gets as far as the character rule,
  // where ".", "/" and "?" are refused. Placed in the host, it would end the host name at the "/".
  request.bucket = "evil.com/x?";
  const auto url = build_request_url(request, config);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().client()->message, "invalid bucket name, the character set is illegal");
  // The same name is accepted here because it is neither checked nor written into the URL.
  config.is_custom_domain = true;
  EXPECT_EQ(build_request_url(request, config).value(), "https://kiv.example.com:8443/k");
}

}  // namespace
}  // namespace orv_kiv_sdk::internal
