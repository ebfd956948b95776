/*
 * Checks the requests that the read inputs build, without sending them. Each test fills an input,
 * calls trans() and compares the method, headers, query and transfer settings, or the message of
 * the client error. ElementsAre is used where the complete set of entries matters, so an
 * unexpected header or query key fails the test too. Shared pointer counts show who still holds a
 * listener.
 */
#include "orv_kiv_sdk/object/read_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv_kiv_sdk {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// A default configuration is enough, because none of these trans() methods reads it.
const config::ClientConfig kConfig{};

// The query must be present yet empty, and with no limiter or listener set there must be no
// transfer settings at all.
TEST(GetObjectTransTest, DefaultInputSendsNoRangeButAnEmptyQuery) {
  const auto request = GetObjectInput::make("bkt", "dir/k").trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "GetObject");
  EXPECT_EQ(request->method, HttpMethod::Get);
  EXPECT_THAT(request->header, IsEmpty());
  ASSERT_TRUE(request->query.has_value());
  EXPECT_THAT(*request->query, IsEmpty());
  EXPECT_FALSE(request->body.has_value());
  EXPECT_FALSE(request->transfer.has_value());
  EXPECT_EQ(request->retry_count, 0);
  EXPECT_FALSE(request->enable_crc);
}

TEST(GetObjectTransTest, RangeForms) {
  struct Case {
    std::string range;
    std::int64_t start;
    std::int64_t end;
    std::optional<std::string> header;  // none: no Range; "!": the builder fails
  };
  // "Bytes=1-2" comes with the valid numbers 0 and 0 to show that they do not rescue a malformed
  // range. With an empty range, 0 and 0 ask for the first byte only, while 10 and 9 or a start of
  // -1 quietly send no header.
  const Case cases[] = {
      {"bytes=1-2", -1, -1, "bytes=1-2"},
      {"bytes=", -1, -1, "bytes="},
      {"Bytes=1-2", 0, 0, "!"},
      {"byte=", -1, -1, "!"},
      {"", 0, 0, "bytes=0-0"},
      {"", 10, 9, std::nullopt},
      {"", -1, 100, std::nullopt},
      {"", 5, 100, "bytes=5-100"},
  };
  for (const auto& c : cases) {
    auto input = GetObjectInput::make("bkt", "k");
    input.range = c.range;
    input.range_start = c.start;
    input.range_end = c.end;
    const auto request = input.trans(kConfig);
    // An empty optional is unequal to "!", so the cases without a Range header go on to the
    // success checks below.
    if (c.header == "!") {
      ASSERT_FALSE(request.has_value()) << c.range;
      EXPECT_EQ(request.error().client()->message, "invalid range format");
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.range;
    if (c.header) {
      EXPECT_EQ(request->header.at("Range"), *c.header) << c.range;
    } else {
      EXPECT_FALSE(request->header.contains("Range")) << c.start << " " << c.end;
    }
  }
}

TEST(GetObjectTransTest, HeadersAndQueryOfEveryGroup) {
  auto input = GetObjectInput::make("bkt", "k");
  input.version_id = "v1";
  input.upload_id = "u1";
  // This zero and the one for traffic_limit must leave no trace; the exact lists below would fail
  // if either were sent.
  input.part_number = 0;
  input.traffic_limit = 0;
  input.if_none_match = "e";
  input.ssec_algorithm = "AES256";
  input.ssec_key = "key";
  input.ssec_key_md5 = "md5";
  input.response_cache_control = "no-store";
  input.process = "p";
  input.doc_page = 2;
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(request->header,
              ElementsAre(Pair("If-None-Match", "e"),
                          Pair("x-kiv-server-side-encryption-customer-algorithm", "AES256"),
                          Pair("x-kiv-server-side-encryption-customer-key", "key"),
                          Pair("x-kiv-server-side-encryption-customer-key-md5", "md5")));
  // The entries are listed in key order, since ElementsAre compares them in the order the map
  // yields them.
  EXPECT_THAT(*request->query,
              ElementsAre(Pair("response-cache-control", "no-store"), Pair("uploadId", "u1"),
                          Pair("versionId", "v1"), Pair("x-kiv-doc-page", "2"),
                          Pair("x-kiv-process", "p")));

  // Reuses the input after changing three fields. The new request must reflect only the present
  // values, so the cleared uploadId disappears.
  input.part_number = 3;
  input.upload_id.clear();
  input.traffic_limit = 100;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->query->at("partNumber"), "3");
  EXPECT_FALSE(request->query->contains("uploadId"));
  EXPECT_EQ(request->header.at("x-kiv-traffic-limit"), "100");
}

// The algorithm and key are set but the key MD5 is not, which makes the group incomplete. The
// error comes from checking the fields, so it has neither a request URL nor an underlying cause.
TEST(GetObjectTransTest, SsecFailureEndsTheBuilder) {
  auto input = GetObjectInput::make("bkt", "k");
  input.ssec_algorithm = "AES256";
  input.ssec_key = "key";
  const auto request = input.trans(kConfig);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().client()->message, "empty ssec key or ssec key md5");
  EXPECT_TRUE(request.error().client()->request_url.empty());
  EXPECT_FALSE(request.error().client()->cause.has_value());
}

TEST(GetObjectTransTest, KeepsOnlyTheBlockingListenerAndReleasesItWithTheRequest) {
  auto input = GetObjectInput::make("bkt", "k");
  input.rate_limiter = RateLimiter::create(1, 1);
  input.data_transfer_listener = std::make_shared<TransferEventSender>();
  input.async_data_transfer_listener = std::make_shared<TransferEventSender>();
  {
    // The inner block limits the lifetime of the request, so the count after it shows whether the
    // listener was released.
    const auto request = input.trans(kConfig);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(request->transfer.has_value());
    EXPECT_EQ(request->transfer->transfer_listener, input.data_transfer_listener);
    EXPECT_EQ(request->transfer->rate_limiter, input.rate_limiter);
    // Two owners: the input and the request. The asynchronous listener keeps a count of 1 because
    // the request does not hold it.
    EXPECT_EQ(input.data_transfer_listener.use_count(), 2);
    EXPECT_EQ(input.async_data_transfer_listener.use_count(), 1);
  }
  EXPECT_EQ(input.data_transfer_listener.use_count(), 1);

  // A failing builder drops the sender it copied.
  input.range = "x";
  // The range check runs after the transfer settings are copied, so this failure happens while a
  // second reference exists. The count must be back at 1 afterwards.
  EXPECT_FALSE(input.trans(kConfig).has_value());
  EXPECT_EQ(input.data_transfer_listener.use_count(), 1);
}

// Without a version there is no query object, whereas GetObject gives an empty one. Setting a
// version and a condition then adds exactly one query entry and one header.
TEST(HeadObjectTransTest, QueryOnlyWithAVersion) {
  auto input = HeadObjectInput::from_strs("bkt", "k");
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Head);
  EXPECT_FALSE(request->query.has_value());
  input.version_id = "v";
  input.if_match = "m";
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(*request->query, ElementsAre(Pair("versionId", "v")));
  EXPECT_THAT(request->header, ElementsAre(Pair("If-Match", "m")));

  // Both factories must yield the same bucket and key.
  const auto a = HeadObjectInput::make("b", "k");
  const auto b = HeadObjectInput::from_strs("b", "k");
  EXPECT_EQ(a.bucket, b.bucket);
  EXPECT_EQ(a.key, b.key);
}

// Only the symlink input is given a version, so the exact lists also show that tagging sends no
// versionId when its version is empty.
TEST(ReadSideTransTest, SubresourceQueries) {
  GetFileStatusInput status;
  status.bucket = "bkt";
  status.key = "k";
  GetSymlinkInput symlink;
  symlink.bucket = "bkt";
  symlink.key = "k";
  symlink.version_id = "v";
  GetObjectTaggingInput tagging;
  tagging.bucket = "bkt";
  tagging.key = "k";

  const auto status_request = status.trans(kConfig);
  const auto symlink_request = symlink.trans(kConfig);
  const auto tagging_request = tagging.trans(kConfig);
  // All three results must hold a value before they are dereferenced below.
  ASSERT_TRUE(status_request && symlink_request && tagging_request);
  EXPECT_THAT(*status_request->query, ElementsAre(Pair("stat", "")));
  EXPECT_THAT(*symlink_request->query, ElementsAre(Pair("symlink", ""), Pair("versionId", "v")));
  EXPECT_THAT(*tagging_request->query, ElementsAre(Pair("tagging", "")));
  // Collects pointers to the requests, so the loop checks them without copying.
  for (const auto* request : {&*status_request, &*symlink_request, &*tagging_request}) {
    EXPECT_EQ(request->method, HttpMethod::Get);
    EXPECT_THAT(request->header, IsEmpty());
  }
}

}  // namespace
}  // namespace orv_kiv_sdk
