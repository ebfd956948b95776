/*
 * Runs hand-written answers through the multipart parsers and checks the output record or the
 * error that comes back. A test builds a request, makes the response with answer and the request
 * information with info_of, and lets the fixture's run drive the awaitable to its result. Status
 * and request id travel in the information, apart from the response, so a test gives the same
 * status to both helpers. Several tests use a success status with a body or header that must still
 * fail, because the status alone does not decide the outcome.
 */
#include "orv_kiv_sdk/asynchronous/multipart/multipart_outputs.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/object/testing_response.h"

namespace orv_kiv_sdk::asynchronous::multipart {
namespace {

namespace http = platform::http;

// Puts the status first and lets the body default to empty, then hands the three values to the
// shared helper in its own order: body, headers, status.
http::Response answer(unsigned status, http::Headers headers, std::string body = {}) {
  return object::testing_response::answer(std::move(body), std::move(headers), status);
}

// The status must be repeated here: the error of a failed copy takes its status and request id
// from this record, not from the response.
RequestInfo info_of(std::int64_t status) {
  RequestInfo info;
  info.request_id = "rid";
  info.status_code = status;
  return info;
}

class MultipartOutputsTest : public object::testing_response::ReaderTest {
 protected:
  // With nullopt the query holds the upload id alone, which lets a test see what part number the
  // output gets when the request names none.
  DocumentRequest part_request(std::optional<std::string> part_number) {
    DocumentRequest request;
    request.bucket = "bkt";
    request.key = "obj";
    request.query = RequestStringMap{{"uploadId", "u"}};
    if (part_number) request.query->insert_or_assign("partNumber", *part_number);
    return request;
  }
};

// The comparison needs both a header and a recorded value. Header 123 against recorded 124 fails
// and names both numbers, while "-1" fails as unreadable text and never reaches the comparison.
// With nothing recorded, 77 is accepted as it came.
TEST_F(MultipartOutputsTest, UploadPartChecksTheRecordedCrc64) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> recorded;
    std::optional<std::string> error;
    // Expected value of a successful output. It follows the header, not the recorded checksum: a
    // recorded 124 without a header still gives 0. Rows with an error do not reach this check.
    std::uint64_t stored;
  };
  const Case cases[] = {
      {"123", 124, "expect crc64 123, actual crc64 124", 0},
      {"124", 124, std::nullopt, 124},
      {"-1", 124, "parse value error with input -1", 0},
      {std::nullopt, 124, std::nullopt, 0},  // no header: nothing to compare
      {"77", std::nullopt, std::nullopt, 77},
  };
  for (const Case& c : cases) {
    // A new request per row keeps the checksum recorded for one row from reaching the next.
    ChunksRequest request;
    request.query = RequestStringMap{{"partNumber", "12"}};
    // The last row leaves the transfer settings unset altogether, so the parser must also cope
    // with a request that has none.
    if (c.recorded) request.transfer = TransferSettings{.client_crc64 = c.recorded};
    http::Headers headers{{"etag", "\"e\""}};
    if (c.header) headers.emplace_back("x-kiv-hash-crc64ecma", *c.header);
    auto out = run(upload_part_output(request, answer(200, headers), info_of(200), {}));
    if (c.error) {
      ASSERT_FALSE(out) << *c.error;
      EXPECT_EQ(out.error().client()->message, *c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().format_message();
    // The number comes from the request's query text "12"; the answer carries only the ETag and,
    // in some rows, the checksum.
    EXPECT_EQ(out->part_number, 12);
    EXPECT_EQ(out->etag, "\"e\"");
    EXPECT_EQ(out->hash_crc64ecma, c.stored);
  }
}

// The output joins three sources: the upload id and encoding type from the JSON body, the
// encryption from a header, and the request id from the information passed in.
TEST_F(MultipartOutputsTest, CreateReadsBodyAndEncryptionHeaders) {
  DocumentRequest request;
  auto out = run(create_multipart_upload_output(
      request,
      answer(200, {{"x-kiv-server-side-encryption", "kms"}},
             R"({"Bucket":"bkt","Key":"obj","UploadId":"u-1","EncodingType":"url"})"),
      info_of(200), {}));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->upload_id, "u-1");
  EXPECT_EQ(out->encoding_type, "url");
  EXPECT_EQ(out->server_side_encryption, "kms");
  EXPECT_EQ(out->request_info.request_id, "rid");

  // A body that is not JSON fails the call although the status is 200.
  auto broken =
      run(create_multipart_upload_output(request, answer(200, {}, "<xml/>"), info_of(200), {}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().client()->message, "parse json error");
}

// The first body has error members but no ETag, so it must come back as a server error, with the
// request id filled in from info_of.
TEST_F(MultipartOutputsTest, PartCopyWithoutEtagIsTheServiceError) {
  auto request = part_request(std::nullopt);
  auto failed = run(upload_part_copy_output(
      request, answer(200, {}, R"({"Code":"InternalError","Message":"boom","EC":"0001"})"),
      info_of(200), {}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().server());
  EXPECT_EQ(failed.error().server()->code, "InternalError");
  EXPECT_EQ(failed.error().server()->message, "boom");
  EXPECT_EQ(failed.error().server()->ec, "0001");
  // The error keeps the answer's own status, so callers can meet a server error whose status is
  // 200.
  EXPECT_EQ(failed.error().server()->status_code, 200);
  EXPECT_EQ(failed.error().server()->request_id, "rid");

  // This body has a "Code" too, yet it succeeds: the ETag decides, not the presence of error
  // members.
  auto ok = run(upload_part_copy_output(
      request,
      answer(200, {{"x-kiv-copy-source-version-id", "v1"}},
             R"({"ETag":"\"e\"","LastModified":"2024-01-02T03:04:05.678Z","Code":"x"})"),
      info_of(200), {}));
  ASSERT_TRUE(ok) << ok.error().format_message();
  // The request has no "partNumber", so the output shows 1.
  EXPECT_EQ(ok->part_number, 1);
  EXPECT_EQ(ok->etag, "\"e\"");
  EXPECT_EQ(ok->copy_source_version_id, "v1");
  EXPECT_TRUE(ok->last_modified);
}

// Covers both readings of a completion answer. The same parser takes the body as JSON for the
// plain request and as the callback's own text once the request carries the callback header.
TEST_F(MultipartOutputsTest, CompleteReadsJsonOrTheCallbackAnswer) {
  DocumentRequest plain;
  plain.bucket = "bkt";
  plain.key = "obj";
  auto json = run(complete_multipart_upload_output(
      plain,
      answer(200, {{"x-kiv-version-id", "v"}, {"x-kiv-hash-crc64ecma", "42"}},
             R"({"Bucket":"bkt","Key":"obj","ETag":"\"e\"","Location":"/bkt/obj"})"),
      info_of(200), {}));
  ASSERT_TRUE(json) << json.error().format_message();
  EXPECT_EQ(json->etag, "\"e\"");
  EXPECT_FALSE(json->completed_parts);
  EXPECT_EQ(json->version_id, "v");
  EXPECT_EQ(json->hash_crc64ecma, 42u);
  EXPECT_TRUE(json->callback_result.empty());

  // The copy keeps bucket and key and adds the header that switches the parser over. The switch
  // lies in the request; nothing in the answer announces a callback.
  DocumentRequest callback = plain;
  callback.header["x-kiv-callback"] = "cb";
  auto answered = run(complete_multipart_upload_output(
      callback, answer(200, {{"etag", "\"h\""}, {"location", "loc"}}, "callback says hi"),
      info_of(200), {}));
  ASSERT_TRUE(answered) << answered.error().format_message();
  EXPECT_EQ(answered->callback_result, "callback says hi");
  EXPECT_EQ(answered->etag, "\"h\"");
  EXPECT_EQ(answered->location, "loc");
  // The callback text names no object, so bucket and key must come from the request, while ETag
  // and location come from the answer's headers.
  EXPECT_EQ(answered->bucket, "bkt");
  EXPECT_EQ(answered->key, "obj");

  auto failed = run(complete_multipart_upload_output(
      callback, answer(203, {}, R"({"Code":"CallbackFailed","Message":"no","EC":"0002"})"),
      info_of(203), {}));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().server());
  EXPECT_EQ(failed.error().server()->code, "CallbackFailed");
  EXPECT_EQ(failed.error().server()->status_code, 203);

  // Status 203 alone is no failure: text that is not an error record is returned as the callback
  // result.
  auto text = run(
      complete_multipart_upload_output(callback, answer(203, {}, "not json"), info_of(203), {}));
  ASSERT_TRUE(text) << text.error().format_message();
  EXPECT_EQ(text->callback_result, "not json");
}

// An upload without "Initiated" keeps an unset date and the list succeeds, but a text that is
// present and unreadable, such as "yesterday", fails the whole list.
TEST_F(MultipartOutputsTest, ListParsesInitiatedDates) {
  DocumentRequest request;
  auto out = run(list_multipart_uploads_output(
      request,
      answer(
          200, {},
          R"({"Bucket":"bkt","Uploads":[{"Key":"a","UploadId":"1","Initiated":"2024-01-02T03:04:05Z"},{"Key":"b","UploadId":"2"}]})"),
      info_of(200), {}));
  ASSERT_TRUE(out) << out.error().format_message();
  ASSERT_EQ(out->uploads.size(), 2u);
  EXPECT_TRUE(out->uploads[0].initiated_time);
  EXPECT_FALSE(out->uploads[1].initiated_time);

  auto bad = run(list_multipart_uploads_output(
      request, answer(200, {}, R"({"Uploads":[{"Key":"a","Initiated":"yesterday"}]})"),
      info_of(200), {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message, "parse date time error with input yesterday");
}

// A 204 with an empty body is enough here, since the output carries only the request information.
TEST_F(MultipartOutputsTest, AbortKeepsTheRequestInformation) {
  DocumentRequest request;
  auto out = run(abort_multipart_upload_output(request, answer(204, {}), info_of(204), {}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->request_info.status_code, 204);
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::multipart
