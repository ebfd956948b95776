/*
 * Compares serialized request inputs with their exact JSON text, which pins key order, spacing and
 * left-out members. The inputs are built by position and serialized while the table is made; the
 * loop then checks for success before it looks at the text.
 */
#include "orv_pel_sdk/request_inputs.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

TEST(PelRequestBodiesTest, DocumentsKeepTheirKeyOrderAndLeaveOutUnsetMembers) {
  // Keeps the whole Result, so a failed serialize surfaces in the loop with its row.
  struct Case {
    platform::json::Result<std::string> written;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {UploadPartCopyInput{"a/b"}.serialize(), R"({"FromPath":"a/b"})"},
      {UploadPartCopyInput{"s", 0, 99, "bytes=0-99"}.serialize(),
       R"({"FromPath":"s","RangeStart":0,"RangeEnd":99,"Range":"bytes=0-99"})"},
      {CompleteMultipartUploadInput{"u", {{1, "e1"}, {2, "e2"}}}.serialize(),
       R"({"UploadId":"u","Parts":[{"PartNumber":1,"ETag":"e1"},{"PartNumber":2,"ETag":"e2"}]})"},
      {CompleteMultipartUploadInput{"u", {}}.serialize(), R"({"UploadId":"u","Parts":[]})"},
      {InitiateMultipartUploadInput{}.serialize(), "{}"},
      {InitiateMultipartUploadInput{"text/plain", std::map<std::string, std::string>{{"k", "v"}}}.serialize(),
       R"({"ContentType":"text/plain","Meta":{"k":"v"}})"},
      {SetMetaInput{}.serialize(), "{}"},
      {SetMetaInput{std::nullopt, std::nullopt, -5}.serialize(), R"({"ModifyTime":-5})"},
      {CopyFileInput{"s2", "p\"\n", false}.serialize(),
       R"({"CopyToSpaceId":"s2","CopyToPath":"p\"\n","AutoRename":false})"},
      {RenameFileInput{"n", true}.serialize(), R"({"NewFilePath":"n","ForbidOverwrite":true})"},
      {RenameFolderInput{"d/", false}.serialize(), R"({"NewFolderPath":"d/","ForbidOverwrite":false})"},
  };
  for (const auto& c : cases) {
    // The expected text names the failing row, and stopping here keeps the next line from reading
    // a Result that has no value.
    ASSERT_TRUE(c.written) << c.expected;
    EXPECT_EQ(*c.written, c.expected);
  }
}

}  // namespace
}  // namespace orv_pel_sdk
