/*
 * Translates put, append and modify inputs and compares the resulting requests field by field,
 * without sending anything. Headers and queries are matched as complete sorted lists, so a header
 * that should be absent fails a test just as a missing one does. The cases centre on the edges:
 * unset versus zero values, content that is absent versus empty, conflicting encryption settings,
 * negative offsets and repeated translation.
 */
#include "orv_kiv_sdk/object/upload_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_kiv_sdk/testing/request_inputs.h"

namespace orv_kiv_sdk {
namespace {

using platform::bytes::Bytes;
using test_support::EmptyStream;
using test_support::message_of;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

const config::ClientConfig kConfig{};

// Defaults must leave no trace: no header, query, metadata, body or transfer settings, rather than
// empty ones.
TEST(PutObjectTransTest, DefaultInputSendsOnlyWhatIsSet) {
  auto input = PutObjectInput::make("bkt", "a.txt");
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "PutObject");
  EXPECT_EQ(request->method, HttpMethod::Put);
  EXPECT_THAT(request->header, IsEmpty());
  EXPECT_FALSE(request->query.has_value());
  EXPECT_FALSE(request->meta.has_value());
  EXPECT_FALSE(request->body.has_value());
  EXPECT_FALSE(request->transfer.has_value());
}

TEST(PutObjectTransTest, EveryHeaderInItsForm) {
  auto input = PutObjectInput::make("bkt", "a.txt");
  input.content_length = 5;
  input.content_type = "text/plain";
  input.acl = CannedAcl::Private;
  input.server_side_encryption = "kms";
  input.server_side_encryption_key_id = "kid";
  input.storage_class = StorageClass::Ia;
  input.meta = {{"m", "v w"}};
  input.callback = "cb";
  input.callback_var = "cv";
  input.content_md5 = "md5==";
  input.content_sha256 = "abc";
  input.forbid_overwrite = true;
  // Zero means no limit, so this assignment must not show up in the header list below.
  input.traffic_limit = 0;
  input.if_match = "im";
  input.if_none_match = "inm";
  input.tagging = "a=1";
  // Zero is a value for the expiry, unlike for the traffic limit, and is expected as "0".
  input.object_expires = 0;
  input.notification_custom_parameters = "n";
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  // The list follows the map's key order, in which capitals sort before lower case, and not the
  // order in which the code sets the headers.
  EXPECT_THAT(
      request->header,
      ElementsAre(Pair("Content-Length", "5"), Pair("Content-MD5", "md5=="),
                  Pair("Content-Type", "text/plain"), Pair("If-Match", "im"),
                  Pair("If-None-Match", "inm"), Pair("x-kiv-acl", "private"),
                  Pair("x-kiv-callback", "cb"), Pair("x-kiv-callback-var", "cv"),
                  Pair("x-kiv-content-sha256", "abc"), Pair("x-kiv-forbid-overwrite", "true"),
                  Pair("x-kiv-notification-custom-parameters", "n"),
                  Pair("x-kiv-object-expires", "0"), Pair("x-kiv-server-side-encryption", "kms"),
                  Pair("x-kiv-server-side-encryption-kms-key-id", "kid"),
                  Pair("x-kiv-storage-class", "IA"), Pair("x-kiv-tagging", "a=1")));
  ASSERT_TRUE(request->meta.has_value());
  // The space is percent-encoded and the name gets its prefix.
  EXPECT_THAT(*request->meta, ElementsAre(Pair("x-kiv-meta-m", "v%20w")));
}

TEST(PutObjectTransTest, EncryptionConflictsFailInOrder) {
  auto input = PutObjectInput::make("bkt", "k");
  // Upper case is not accepted, although "kms" passes in the test above.
  input.server_side_encryption = "KMS";
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid encryption-decryption algorithm");
  // A valid algorithm gets past the first check, so the complete customer-key group set next can
  // trigger the conflict between the two.
  input.server_side_encryption = "AES256";
  input.ssec_algorithm = "AES256";
  input.ssec_key = "k";
  input.ssec_key_md5 = "m";
  EXPECT_EQ(message_of(input.trans(kConfig)), "both ssec and server side encryption are set");
}

TEST(PutObjectTransTest, TheStreamGoesWithTheFirstTranslationOnly) {
  auto input = PutObjectInput::make("bkt", "k");
  input.set_content(std::make_unique<EmptyStream>());
  const auto first = input.trans(kConfig);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->body.has_value());
  // The second translation succeeds without a body instead of failing, so a caller that needs the
  // data again has to set a new stream.
  const auto second = input.trans(kConfig);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->body.has_value());
}

TEST(PutObjectFromBufferTransTest, ContentLengthFromChunksUnlessGiven) {
  auto input = PutObjectFromBufferInput::make("bkt", "k");
  // Chunks of 3 and 4 bytes, so the derived length is 7.
  input.set_content({Bytes::from_string("abc"), Bytes::from_string("defg")});
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "PutObjectFromBuffer");
  EXPECT_EQ(request->header.at("Content-Length"), "7");
  ASSERT_TRUE(request->body.has_value());
  ASSERT_EQ(request->body->chunks.size(), 2u);
  // The body shares the input's bytes.
  EXPECT_EQ(request->body->chunks[0].data(), input.content->chunks[0].data());

  // An explicit length wins over the total of 7 even though the two differ.
  input.content_length = 5;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.at("Content-Length"), "5");

  // An empty vector is still content: the body exists and the length is declared as 0, in contrast
  // to the input without content at the end.
  auto empty = PutObjectFromBufferInput::make("bkt", "k");
  empty.set_content({});
  ASSERT_TRUE(empty.content.has_value());
  EXPECT_EQ(empty.content->total_length, 0u);
  request = empty.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.at("Content-Length"), "0");

  // With no content set, neither a body nor a length may appear.
  const auto none = PutObjectFromBufferInput::make("bkt", "k").trans(kConfig);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->body.has_value());
  EXPECT_FALSE(none->header.contains("Content-Length"));
}

TEST(AppendObjectFromBufferTransTest, QueryTransferAndHeaders) {
  auto input = AppendObjectFromBufferInput::make("bkt", "k");
  // Each call adds a chunk instead of replacing the last, giving 2 + 3 = 5 bytes in two chunks.
  object::set_buffer_content(input, Bytes::from_string("ab"));
  object::set_buffer_content(input, Bytes::from_string("cde"));
  ASSERT_EQ(input.content->chunks.size(), 2u);
  EXPECT_EQ(input.content->total_length, 5u);
  input.traffic_limit = 10;
  input.acl = CannedAcl::PublicRead;

  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Post);
  EXPECT_THAT(*request->query, ElementsAre(Pair("append", ""), Pair("offset", "0")));
  EXPECT_THAT(request->header,
              ElementsAre(Pair("Content-Length", "5"), Pair("x-kiv-acl", "public-read"),
                          Pair("x-kiv-traffic-limit", "10")));
  // No limiter, listener or earlier checksum was set, so there are no transfer settings yet; the
  // checksum set below is enough to create them.
  EXPECT_FALSE(request->transfer.has_value());

  input.offset = 7;
  input.pre_hash_crc64 = 99;
  // The same input is translated again, which works because its chunks are shared and not moved
  // out.
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->query->at("offset"), "7");
  ASSERT_TRUE(request->transfer.has_value());
  EXPECT_EQ(request->transfer->initial_crc64, 99u);

  input.offset = -1;
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid offset for append object");
}

TEST(ModifyObjectFromBufferTransTest, NoGroupHeadersAndOnlyTheAsyncListener) {
  auto input = ModifyObjectFromBufferInput::make("bkt", "k");
  object::set_buffer_content(input, Bytes::from_string("xyz"));
  input.offset = 4;
  input.if_match = "e";
  // This listener alone must bring transfer settings into being and end up as their
  // transfer_listener.
  input.async_data_transfer_listener = std::make_shared<TransferEventSender>();
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->operation, "ModifyObjectFromBuffer");
  // Only the length, taken from the 3 bytes of "xyz", and the condition are sent; none of the
  // access, storage or metadata groups applies to a modification.
  EXPECT_THAT(request->header, ElementsAre(Pair("Content-Length", "3"), Pair("If-Match", "e")));
  EXPECT_THAT(*request->query, ElementsAre(Pair("modify", ""), Pair("offset", "4")));
  EXPECT_FALSE(request->meta.has_value());
  ASSERT_TRUE(request->transfer.has_value());
  EXPECT_EQ(request->transfer->transfer_listener, input.async_data_transfer_listener);

  input.offset = -1;
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid offset for modify object");
}

TEST(ModifyObjectInputTransTest, ThePartWithoutBody) {
  // Used on its own, without bucket, key or content, to test the fields that the modify variants
  // share.
  ModifyObjectInput input;
  auto part = input.trans();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->method, HttpMethod::Post);
  EXPECT_THAT(part->header, IsEmpty());
  EXPECT_THAT(*part->query, ElementsAre(Pair("modify", ""), Pair("offset", "0")));
  EXPECT_FALSE(part->transfer.has_value());

  // Zero is a given length and is sent as "0", whereas the default -1 above left the header out.
  input.content_length = 0;
  input.traffic_limit = 2;
  input.notification_custom_parameters = "n";
  input.pre_hash_crc64 = 5;
  part = input.trans();
  ASSERT_TRUE(part.has_value());
  EXPECT_THAT(part->header, ElementsAre(Pair("Content-Length", "0"),
                                        Pair("x-kiv-notification-custom-parameters", "n"),
                                        Pair("x-kiv-traffic-limit", "2")));
  EXPECT_EQ(part->transfer->initial_crc64, 5u);
  // The checksum alone creates the transfer settings, so their listener stays empty.
  EXPECT_FALSE(part->transfer->transfer_listener);

  input.offset = -3;
  EXPECT_EQ(message_of(input.trans()), "invalid offset for modify object");
}

// Pins the values that mean "unset". The translations test for them, so a changed default would
// start sending headers nobody asked for.
TEST(UploadInputDefaultsTest, UnsetValues) {
  const PutObjectFromFileInput put;
  EXPECT_EQ(put.content_length, -1);
  EXPECT_EQ(put.object_expires, -1);
  EXPECT_EQ(put.traffic_limit, 0);
  EXPECT_FALSE(put.acl.has_value());
  EXPECT_FALSE(put.storage_class.has_value());
  EXPECT_TRUE(put.meta.empty());
  const AppendObjectFromFileInput append;
  EXPECT_EQ(append.content_length, -1);
  EXPECT_EQ(append.object_expires, -1);
  // Built through make, which also shows that the bucket is stored while the modify fields keep
  // their defaults.
  const auto modify = ModifyObjectFromFileInput::make("b", "k");
  EXPECT_EQ(modify.content_length, -1);
  EXPECT_EQ(modify.offset, 0);
  EXPECT_EQ(modify.bucket, "b");
}

}  // namespace
}  // namespace orv_kiv_sdk
