/*
 * Runs JSON bodies through parse_copy_object and checks the three outcomes: a finished copy, a
 * service error, and a body that cannot be read. The parse helper supplies the same request id and
 * status 200 each time, so the differences come from the body and headers alone.
 */
#include "orv_kiv_sdk/asynchronous/object/copy_outputs.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/object/testing_response.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

using testing_response::answer;

class CopyOutputTest : public testing_response::ReaderTest {
 protected:
  KivResult<CopyObjectOutput> parse(std::string body, platform::http::Headers headers = {}) {
    RequestInfo info;
    info.request_id = "rid";
    info.status_code = 200;
    return run(parse_copy_object(answer(std::move(body), std::move(headers)), info));
  }
};

TEST_F(CopyOutputTest, FinishedCopy) {
  auto out = parse(R"({"ETag":"\"e\"","LastModified":"2024-01-02T03:04:05Z"})",
                   {{"x-kiv-copy-source-version-id", "sv"}, {"x-kiv-version-id", "v"}});
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->etag, "\"e\"");
  EXPECT_TRUE(out->last_modified);
  EXPECT_EQ(out->copy_source_version_id, "sv");
  EXPECT_EQ(out->version_id, "v");
  EXPECT_EQ(out->request_info.request_id, "rid");
  // An empty date text counts as no date and not as a bad one.
  auto no_date = parse(R"({"ETag":"e","LastModified":""})");
  ASSERT_TRUE(no_date);
  EXPECT_FALSE(no_date->last_modified);
}

// Body members fill the error, but the request id and the status 200 come from the information
// that parse passes in.
TEST_F(CopyOutputTest, EmptyEtagIsTheServiceErrorOfTheBody) {
  auto out = parse(
      R"({"ETag":"","Code":"NoSuchKey","Message":"gone","HostId":"h","EC":"0026-1","Resource":"r","Key":"k"})");
  ASSERT_FALSE(out);
  const KivServerError* error = out.error().server();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status_code, 200);
  EXPECT_EQ(error->code, "NoSuchKey");
  EXPECT_EQ(error->message, "gone");
  EXPECT_EQ(error->host_id, "h");
  EXPECT_EQ(error->ec, "0026-1");
  EXPECT_EQ(error->resource, "r");
  EXPECT_EQ(error->key, "k");
  EXPECT_EQ(error->request_id, "rid");
}

// The second body has an ETag, so it passes the service error check and fails only at its date.
TEST_F(CopyOutputTest, MalformedBodies) {
  auto not_json = parse("not json");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().client()->message, "parse json error");
  auto bad_date = parse(R"({"ETag":"e","LastModified":"soon"})");
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().client()->message, "parse date time error with input soon");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
