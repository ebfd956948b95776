/*
 * Checks how a stream-backed upload part becomes a request and which message the asynchronous
 * translation gives for inputs without one. One input is translated several times while its fields
 * change in between, so the order of the steps matters: a stream set once reaches only the first
 * translation after it.
 */
#include "kiv_sdk/multipart.h"

#include <gtest/gtest.h>

#include "platform/http/body.h"

namespace kiv_sdk {
namespace {

TEST(UploadPartInputTest, TranslatesQueryHeadersAndBodyOnce) {
  auto input = UploadPartInput::create("k", "u");
  auto plain = input.trans(true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->operation, "UploadPart");
  EXPECT_EQ(plain->query, (StringMap{{"partNumber", "1"}, {"uploadId", "u"}}));
  EXPECT_TRUE(plain->headers.empty());

  input.content_md5 = "md5";
  // Uses the same name that content_md5 fills, to show that the extra header wins.
  input.extra_headers = {{"Content-MD5", "override"}};
  input.content_length = 0;
  input.set_body(platform::http::buffers_body({}));
  auto first = input.trans(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers, (StringMap{{"Content-MD5", "override"}, {"Content-Length", "0"}}));
  EXPECT_TRUE(first->query.contains("uploadID"));
  EXPECT_TRUE(first->body);
  EXPECT_FALSE(first->transfer);
  // The previous translation took the stream, so this one carries a transfer record for the
  // limiter but no body.
  input.rate_limiter = std::make_shared<RateLimiter>(10, 10);
  auto second = input.trans(false);
  ASSERT_TRUE(second && second->transfer);
  EXPECT_FALSE(second->body);
  EXPECT_EQ(second->transfer->rate_limiter, input.rate_limiter);
  input.rate_limiter.reset();

  input.upload_id = "";
  EXPECT_EQ(input.trans(true).error().client()->message, "empty upload id");
  input.upload_id = "u";
  input.part_number = -1;
  EXPECT_EQ(input.trans(true).error().client()->message, "invalid part number");
}

TEST(AsyncTranslationTest, InputsWithoutOneSayWhatFailed) {
  EXPECT_EQ(async_translation_unsupported().client()->message,
            "invoke MockAsyncInputTranslator.trans");
}

}  // namespace
}  // namespace kiv_sdk
