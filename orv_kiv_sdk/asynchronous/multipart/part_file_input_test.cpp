/*
 * Translates file-part inputs into requests and checks the length, the body range or the error
 * message. The input helper fills valid ids and varies only the file fields, and translate blocks
 * until the coroutine has finished on the fixture's runtime. The expected numbers all rest on the
 * ten bytes of the temporary file.
 */
#include "orv_kiv_sdk/asynchronous/multipart/part_file_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orv_kiv_sdk/asynchronous/kiv/upload_test_support.h"
#include "orv_kiv_sdk/client_config.h"

namespace orv_kiv_sdk {
namespace {

using test_support::TempFile;

class PartFileInputTest : public ::testing::Test {
 protected:
  // Part 7 and upload id "up" are fixed here and looked up again in the query of the translated
  // request.
  UploadPartFromFileInput input(std::string path, std::int64_t offset, std::int64_t part_size) {
    auto in = internal::make_object_input<UploadPartFromFileInput>("bkt", "k");
    in.upload_id = "up";
    in.part_number = 7;
    in.file_path = std::move(path);
    in.offset = offset;
    in.part_size = part_size;
    return in;
  }
  KivResult<FileRequest> translate(const UploadPartFromFileInput& in) {
    return runtime_.block_on(in.trans(runtime_, config_));
  }

  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  config::PublicKivConfig config_ = config::default_client_config();
  // Ten bytes long; changing this text changes the expected lengths and the offset that counts as
  // past the end.
  TempFile file_{"0123456789"};
};

TEST_F(PartFileInputTest, LengthComesFromThePartSizeOrTheRestOfTheFile) {
  struct Case {
    std::int64_t offset;
    std::int64_t part_size;
    std::optional<std::string> content_length;
    std::uint64_t body_offset;
    std::uint64_t body_length;
  };
  // With a negative part size the length is the file's size less the offset: 10 - 4 = 6. Offset 10
  // is still allowed and gives an empty body with a declared length of 0; offset 11 is an error,
  // as the Errors test shows.
  const Case cases[] = {
      {0, 5, "5", 0, 5},
      {4, -1, "6", 4, 6},
      {10, -1, "0", 10, 0},
      {2, 20, "20", 2, 20},  // not compared with the file: the send fails short
  };
  for (const Case& c : cases) {
    auto request = translate(input(file_.path(), c.offset, c.part_size));
    ASSERT_TRUE(request) << request.error().format_message();
    EXPECT_EQ(request->operation, "UploadPartFromFile");
    EXPECT_EQ(request->method, HttpMethod::Put);
    ASSERT_TRUE(request->query);
    EXPECT_EQ(request->query->at("partNumber"), "7");
    EXPECT_EQ(request->query->at("uploadId"), "up");
    auto length = request->header.find("Content-Length");
    ASSERT_NE(length, request->header.end()) << c.offset;
    EXPECT_EQ(length->second, *c.content_length);
    ASSERT_TRUE(request->body);
    EXPECT_EQ(request->body->offset, c.body_offset);
    EXPECT_EQ(request->body->length, c.body_length);
  }
}

// With no path the translation returns before any file is opened, and a negative part size
// declares no length, so neither a body nor the header appears.
TEST_F(PartFileInputTest, EmptyPathHasNoBodyAndNoLength) {
  auto request = translate(input("", 0, -1));
  ASSERT_TRUE(request) << request.error().format_message();
  EXPECT_FALSE(request->body);
  EXPECT_FALSE(request->header.contains("Content-Length"));
  // The part-upload field that the file form does not read declares nothing.
  auto with_length = input("", 0, -1);
  with_length.content_length = 99;
  auto ignored = translate(with_length);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->header.contains("Content-Length"));
}

TEST_F(PartFileInputTest, Errors) {
  struct Case {
    UploadPartFromFileInput in;
    std::string_view message;
  };
  auto no_id = input(file_.path(), 0, -1);
  no_id.upload_id.clear();
  // The first row has two faults, a negative offset and a missing file. Its message shows that the
  // offset is checked before the file is opened.
  Case cases[] = {
      {input("/no/such/dir/file", -1, -1), "invalid offset for upload part"},
      {input(file_.path(), 11, -1), "offset exceeds file size"},
      {input("/no/such/dir/file", 0, -1), "open file error"},
      {std::move(no_id), "empty upload id"},
  };
  for (const Case& c : cases) {
    auto request = translate(c.in);
    ASSERT_FALSE(request) << c.message;
    ASSERT_TRUE(request.error().client());
    EXPECT_EQ(request.error().client()->message, c.message);
  }
}

}  // namespace
}  // namespace orv_kiv_sdk
