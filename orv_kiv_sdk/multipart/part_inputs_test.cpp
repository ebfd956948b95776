/*
 * Checks the part requests built by trans, without sending them. Besides headers and query, the
 * tests fix three contracts: which of several errors is reported first, when the caller's stream
 * is taken, and which source of Content-Length or range wins. Inputs are reused and altered
 * between calls, so each step builds on the fields set before it.
 */
#include "orv_kiv_sdk/multipart/part_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_kiv_sdk/testing/request_inputs.h"

namespace orv_kiv_sdk {
namespace {

using platform::bytes::Bytes;
using test_support::EmptyStream;
using test_support::message_of;
using testing::ElementsAre;
using testing::Pair;

const config::ClientConfig kConfig{};

TEST(UploadPartTransTest, StreamStaysWhenTheBuilderFails) {
  UploadPartInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.content->stream = std::make_unique<EmptyStream>();
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty upload id");
  // The stream must survive a failed build, so that the caller can correct the input and try
  // again.
  EXPECT_TRUE(input.content->stream);
  input.upload_id = "u";
  // With the upload id now present, the part number is the next check to fail.
  input.part_number = -1;
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid part number");
  EXPECT_TRUE(input.content->stream);

  // Zero is the lowest number accepted and must appear in the query as "0".
  input.part_number = 0;
  input.content_md5 = "m";
  input.content_length = 9;
  const auto first = input.trans(kConfig);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->method, HttpMethod::Put);
  EXPECT_TRUE(first->body.has_value());
  EXPECT_THAT(*first->query, ElementsAre(Pair("partNumber", "0"), Pair("uploadId", "u")));
  EXPECT_THAT(first->header, ElementsAre(Pair("Content-Length", "9"), Pair("Content-MD5", "m")));
  // The first success moved the stream out, so the same input still builds a request, but one
  // without a body.
  const auto second = input.trans(kConfig);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->body.has_value());
}

// The upload id is empty as well, yet the missing customer key is the error expected, because
// headers are built before the query.
TEST(UploadPartTransTest, HeaderProblemsComeBeforeTheUploadId) {
  UploadPartInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.ssec_algorithm = "AES256";
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty ssec key or ssec key md5");
}

TEST(UploadPartFromBufferTransTest, ContentLengthRules) {
  UploadPartFromBufferInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.upload_id = "u";
  input.part_number = 1;
  // With neither content nor a length, the request has no body and no Content-Length at all, not
  // even "0".
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->body.has_value());
  EXPECT_FALSE(request->header.contains("Content-Length"));

  // Two chunks of 3 and 4 bytes give the derived length of 7 expected below.
  input.content.emplace();
  input.content->push_back(Bytes::from_string("abc"));
  input.content->push_back(Bytes::from_string("defg"));
  input.traffic_limit = 0;
  input.data_transfer_listener = std::make_shared<TransferEventSender>();
  input.async_data_transfer_listener = std::make_shared<TransferEventSender>();
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "UploadPartFromBuffer");
  EXPECT_EQ(request->header.at("Content-Length"), "7");
  EXPECT_FALSE(request->header.contains("x-kiv-traffic-limit"));
  EXPECT_EQ(request->transfer->transfer_listener, input.data_transfer_listener);
  // The caller supplied no checksum in content_crc64, so none may show up in the transfer
  // settings.
  EXPECT_FALSE(request->transfer->initial_crc64.has_value());

  // The stated length replaces the derived 7 although it does not match the content; trans does
  // not compare the two.
  input.content_length = 5;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.at("Content-Length"), "5");
}

TEST(UploadPartCopyTransTest, RangeFormsAndOrderOfChecks) {
  struct Case {
    std::string range;
    std::int64_t start;
    std::int64_t end;
    // Holds the expected range header; no value means the header must be absent while the request
    // still succeeds.
    std::optional<std::string> header;  // "!": fails
  };
  // The first two rows set the text form together with numeric bounds, and the text must win, even
  // over the unusable 5 to 3. The next two lack the exact "bytes=" prefix. The last three leave
  // the text empty: 0 to 0 is a valid single byte, while a start beyond the end or below zero
  // gives no header.
  const Case cases[] = {
      {"bytes=", 0, 9, "bytes="}, {"bytes=0-9", 5, 3, "bytes=0-9"}, {"byte=0-1", -1, -1, "!"},
      {"0-1", -1, -1, "!"},       {"", 0, 0, "bytes=0-0"},          {"", 5, 3, std::nullopt},
      {"", -1, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    UploadPartCopyInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.upload_id = "u";
    input.part_number = 2;
    input.src_bucket = "src";
    input.src_key = "s";
    input.copy_source_range = c.range;
    input.copy_source_range_start = c.start;
    input.copy_source_range_end = c.end;
    const auto request = input.trans(kConfig);
    if (c.header == "!") {
      EXPECT_EQ(message_of(request), "invalid copy source range format") << c.range;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.range;
    if (c.header) {
      EXPECT_EQ(request->header.at("x-kiv-copy-source-range"), *c.header);
    } else {
      EXPECT_FALSE(request->header.contains("x-kiv-copy-source-range"));
    }
    EXPECT_EQ(request->header.at("x-kiv-copy-source"), "src/s");
    EXPECT_THAT(*request->query, ElementsAre(Pair("partNumber", "2"), Pair("uploadId", "u")));
  }

  // Starts with several faults at once and removes them one by one, so each message shows which
  // check comes next: range, source object, source encryption, upload id.
  UploadPartCopyInput bad;
  bad.bucket = "bkt";
  bad.key = "k";
  bad.copy_source_range = "x";
  EXPECT_EQ(message_of(bad.trans(kConfig)), "invalid copy source range format");
  bad.copy_source_range.clear();
  EXPECT_EQ(message_of(bad.trans(kConfig)), "invalid source object name");
  bad.src_key = "s";
  bad.src_bucket = "src";
  bad.copy_source_ssec_algorithm = "x";
  EXPECT_EQ(message_of(bad.trans(kConfig)), "invalid copy source encryption-decryption algorithm");
  bad.copy_source_ssec_algorithm.clear();
  EXPECT_EQ(message_of(bad.trans(kConfig)), "empty upload id");
}

}  // namespace
}  // namespace orv_kiv_sdk
