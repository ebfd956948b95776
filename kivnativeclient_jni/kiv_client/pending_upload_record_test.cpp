/*
 * Checks the pending-upload record in both directions. One complete example document serves as the
 * reference: it must survive decoding and encoding unchanged, and small text edits of it produce
 * the inputs for the decoder's failure messages. Further documents cover missing optional members,
 * the array form and times with another offset.
 */
#include "kivnativeclient_jni/kiv_client/pending_upload_record.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace core = kivnativeclient_core;
using core::write_stream::PendingUpload;

std::expected<PendingUpload, std::string> decode(std::string_view text) {
  return decode_pending_upload({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Written exactly as the encoder writes it: fixed member order, no spaces, null for absent values
// and the time in UTC. A change to the encoder's output has to be mirrored here, and the edits
// below depend on its substrings.
constexpr std::string_view kExample =
    R"({"version":1,"bucket":"analytics","key":"warehouse/events/part-00017.parquet","upload_id":"upload-0001","uploaded_parts":[[1,"etag-part-1"],[2,"etag-part-2"]],"size":12582912,"crc64":"5284731920469310217","write":{"content_type":"application/octet-stream","storage_class":null,"forbid_overwrite":true,"if_match":null,"website_redirect_location":null,"write_part_size":8388608,"sse":"Kiv","canned_acl":null},"meta":{"cache_control":"","content_disposition":"","content_encoding":"","content_language":"","content_type":"","expires":"2030-01-01T00:00:00+00:00","meta":{"owner":"etl"},"metadata_directive":null},"idempotent_id":"stream-0001"})";

TEST(PendingUploadRecordTest, TheDocumentRoundTripsByteForByte) {
  auto decoded = decode(kExample);
  ASSERT_TRUE(decoded) << decoded.error();
  // The value lies above 2^53, so a detour through a double would not preserve its last digits.
  EXPECT_EQ(decoded->crc64, 5284731920469310217ULL);
  EXPECT_EQ(decoded->uploaded_parts.size(), 2u);
  auto encoded = encode_pending_upload(*decoded);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kExample);

  PendingUpload full;
  full.bucket = "b";
  // The line break and quotes force the writer to escape and the reader to restore them.
  full.key = "k\n\"q\"";
  full.upload_id = "u";
  // Descending numbers show that the order of parts survives and is not sorted.
  full.uploaded_parts = {{2, "e2"}, {1, "e1"}};
  full.size = 7;
  full.idempotent_id = "id";
  full.write.sse = core::SseCustomize{"secret-key", "md5"};
  // An empty text must come back as present and empty, not as absent.
  full.write.if_match = "";
  full.meta = core::ObjectMeta{};
  full.meta->metadata_directive = core::MetadataDirective::ReplaceNew;
  // Runs each encryption variant and the absent case through the same upload, comparing the whole
  // struct.
  for (auto sse : {std::optional<core::Sse>(core::SseCustomize{"secret-key", "md5"}),
                   std::optional<core::Sse>(core::SseKms{"kms-id"}),
                   std::optional<core::Sse>(core::SseKiv{}), std::optional<core::Sse>()}) {
    full.write.sse = sse;
    auto again = decode(*encode_pending_upload(full));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, full);
  }
}

TEST(PendingUploadRecordTest, DecoderChecksRunInOrderWithTheirMessages) {
  const std::string base = std::string(kExample);
  // Edits the first occurrence of from in a fresh copy. If the example no longer contains it, find
  // gives npos and replace throws, so an outdated case cannot pass unnoticed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Most cases break one rule. The one with version 2 and an empty bucket breaks two, and so pins
  // the order: the version is reported first. The checksum 18446744073709551616 is 2^64, one past
  // the largest accepted value.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{}", "invalid pending upload record"},
      {base + "x", "invalid pending upload record"},
      {replaced(R"("version":1)", R"("version":-1)"), "invalid pending upload record"},
      {replaced(R"("version":1)", R"("version":4294967296)"), "invalid pending upload record"},
      {replaced(R"("version":1,)", R"("version":1,"extra":1,)"), "invalid pending upload record"},
      {replaced(R"("version":1,)", R"("version":1,"version":1,)"), "invalid pending upload record"},
      {replaced(R"(,"idempotent_id":"stream-0001")", ""), "invalid pending upload record"},
      {replaced(R"("forbid_overwrite":true,)", ""), "invalid pending upload record"},
      {replaced(R"("crc64":"5284731920469310217")", R"("crc64":5)"),
       "invalid pending upload record"},
      {replaced(R"("sse":"Kiv")", R"("sse":"Kms")"), "invalid pending upload record"},
      {replaced(R"([1,"etag-part-1"])", R"([1,"etag-part-1",3])"), "invalid pending upload record"},
      {replaced(R"("version":1,"bucket":"analytics")", R"("version":2,"bucket":"")"),
       "unsupported pending upload record version"},
      {replaced(R"("bucket":"analytics")", R"("bucket":"")"),
       "invalid pending upload identity or size"},
      {replaced(R"("size":12582912)", R"("size":-1)"), "invalid pending upload identity or size"},
      {replaced(R"("upload_id":"upload-0001")", R"("upload_id":"")"),
       "nonempty pending upload requires an upload ID"},
      {replaced(R"([[1,"etag-part-1"],[2,"etag-part-2"]])", "[]"),
       "multipart pending upload requires parts"},
      {replaced(R"([2,"etag-part-2"])", R"([1,"etag-part-2"])"),
       "invalid pending upload part sequence"},
      {replaced(R"([2,"etag-part-2"])", R"([0,"etag-part-2"])"),
       "invalid pending upload part sequence"},
      {replaced(R"([2,"etag-part-2"])", R"([2,""])"), "invalid pending upload part sequence"},
      {replaced("5284731920469310217", "18446744073709551616"), "invalid pending upload checksum"},
      {replaced("5284731920469310217", "+"), "invalid pending upload checksum"},
      {replaced("5284731920469310217", " 1"), "invalid pending upload checksum"},
      {replaced("2030-01-01T00:00:00+00:00", ""), "invalid pending metadata expiration"},
      {replaced(R"("metadata_directive":null)", R"("metadata_directive":"copy")"),
       "invalid pending metadata directive"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
}

TEST(PendingUploadRecordTest, OptionalMembersAndOtherFormsDecode) {
  // Leaves out crc64, meta and the optional write members. The empty upload ID is allowed because
  // size is 0 and there are no parts; idempotent_id may be empty but must be present. Trailing
  // spaces are accepted.
  auto minimal =
      decode(R"({"version":1,"bucket":"b","key":"k","upload_id":"","uploaded_parts":[],"size":0,)"
             R"("write":{"forbid_overwrite":false},"idempotent_id":""}  )");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->crc64);
  EXPECT_FALSE(minimal->meta);
  auto positional = decode(
      R"(["1","b","k","u",[[2,"e"],[1,"f"]],3,"+0007",[null,null,false,null,null,null,{"Kiv":null},null],null,"i"])");
  EXPECT_FALSE(positional);  // a version given as text is not an integer
  // Both the record and its write options use the array form, with null for each absent option.
  // The parts descend, "+0007" reads as 7, and the encryption uses the object spelling of Kiv.
  auto array_form = decode(
      R"([1,"b","k","u",[[2,"e"],[1,"f"]],3,"+0007",[null,null,false,null,null,null,{"Kiv":null},null],null,"i"])");
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(array_form->crc64, 7u);
  EXPECT_TRUE(std::holds_alternative<core::SseKiv>(*array_form->write.sse));
  // 08:00 at +08:00 is the same instant as midnight UTC, so encoding must give back the example
  // itself. The 25 is the length of the replaced time text.
  std::string shifted(kExample);
  shifted.replace(shifted.find("2030-01-01T00:00:00+00:00"), 25, "2030-01-01T08:00:00+08:00");
  auto expires = decode(shifted);
  ASSERT_TRUE(expires);
  EXPECT_EQ(*encode_pending_upload(*expires), kExample);
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
