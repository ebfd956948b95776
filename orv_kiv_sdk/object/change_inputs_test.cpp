/*
 * Checks what trans produces for the single-object inputs without sending anything: method,
 * headers, query, metadata and body, or the error message. Most maps are compared whole with
 * ElementsAre, so an unexpected entry fails a test as surely as a missing one, and the expected
 * pairs must stand in key order. Several tests keep one input and change a field between calls, so
 * later expectations rest on the fields set earlier.
 */
#include "orv_kiv_sdk/object/change_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_kiv_sdk/testing/request_inputs.h"

namespace orv_kiv_sdk {
namespace {

using test_support::md5_base64;
using test_support::message_of;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Default configuration shared by the tests; being const, it cannot carry changes from one test to
// another.
const config::ClientConfig kConfig{};

// Translates one input three times to show when the tagging directive and the expiry are sent.
TEST(CopyObjectTransTest, StepsAndDirectives) {
  auto input = CopyObjectInput::make("dst", "d/k", "src", "s/a b");
  input.metadata_directive = MetadataDirective::REPLACE_NEW;
  // Set while tagging is still empty, so the complete header list below also proves that a
  // directive alone is not sent.
  input.tagging_directive = TaggingDirective::REPLACE;
  // Zero is the lowest value that is sent, which guards the >= 0 test in trans.
  input.object_expires = 0;
  input.copy_source_if_match = "e";
  input.meta = {{"k", "v"}};
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Put);
  EXPECT_FALSE(request->query.has_value());
  // The source is joined from bucket and key with a slash, and the blank is escaped: "src" and
  // "s/a b" give "src/s/a%20b".
  EXPECT_THAT(request->header, ElementsAre(Pair("x-kiv-copy-source", "src/s/a%20b"),
                                           Pair("x-kiv-copy-source-if-match", "e"),
                                           Pair("x-kiv-metadata-directive", "REPLACE_NEW"),
                                           Pair("x-kiv-object-expires", "0")));
  EXPECT_THAT(*request->meta, ElementsAre(Pair("x-kiv-meta-k", "v")));

  // With tags present, the directive set at the start now appears as well.
  input.tagging = "a=1";
  input.object_expires = -1;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.at("x-kiv-tagging-directive"), "REPLACE");
  EXPECT_EQ(request->header.at("x-kiv-tagging"), "a=1");
  EXPECT_FALSE(request->header.contains("x-kiv-object-expires"));

  // Tags without a directive must not cause a default one to be filled in.
  input.tagging_directive.reset();
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->header.contains("x-kiv-tagging-directive"));
}

// Starts with two faults in one input and mends them one at a time, so each message shows which
// check comes first.
TEST(CopyObjectTransTest, FailingStepsInOrder) {
  auto input = CopyObjectInput::make("dst", "k", "src", "");
  input.server_side_encryption = "bad";
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid source object name");
  // The source is now valid, so the bad algorithm left from the start is the next fault to
  // surface.
  input.src_key = "s";
  EXPECT_EQ(message_of(input.trans(kConfig)), "invalid encryption-decryption algorithm");
  input.server_side_encryption.clear();
  // An algorithm with neither key nor digest. The destination's encryption has been cleared, so
  // the check of the source key is reached.
  input.copy_source_ssec_algorithm = "AES256";
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty copy source ssec key or ssec key md5");
}

// Covers the refusal of a missing new key first, then the full request.
TEST(RenameObjectTransTest, NewKeyTravelsAsQueryName) {
  RenameObjectInput input;
  input.bucket = "bkt";
  input.key = "a";
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty new key");
  // Contains a slash and a blank to show that trans leaves the query value unencoded.
  input.new_key = "b/c d";
  input.recursive_mkdir = true;
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Put);
  // "name" comes before "rename" because the map is ordered by key, although trans lists them the
  // other way round.
  EXPECT_THAT(*request->query, ElementsAre(Pair("name", "b/c d"), Pair("rename", "")));
  EXPECT_THAT(request->header, ElementsAre(Pair("x-kiv-recursive-mkdir", "true")));
}

// A delete with no options must still carry a query, unlike the copy, which has none.
TEST(DeleteObjectTransTest, FlagsAndAlwaysAQuery) {
  DeleteObjectInput input;
  input.bucket = "bkt";
  input.key = "k";
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Delete);
  // Presence and emptiness are checked apart, since an absent query and an empty one are different
  // states; the assertion also guards the dereference that follows.
  ASSERT_TRUE(request->query.has_value());
  EXPECT_THAT(*request->query, IsEmpty());
  input.recursive = true;
  input.if_match = "e";
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(*request->query, ElementsAre(Pair("recursive", "true")));
  EXPECT_THAT(request->header, ElementsAre(Pair("If-Match", "e")));
}

// Metadata is left empty here, so the directive is shown to be sent on its own, not tied to
// metadata as the tagging directive is tied to tags.
TEST(SetObjectMetaTransTest, HeadersMetaAndQuery) {
  auto input = SetObjectMetaInput::make("bkt", "k");
  input.content_type = "image/png";
  input.metadata_directive = MetadataDirective::REPLACE_NEW;
  input.version_id = "v";
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Post);
  EXPECT_THAT(request->header, ElementsAre(Pair("Content-Type", "image/png"),
                                           Pair("x-kiv-metadata-directive", "REPLACE_NEW")));
  EXPECT_THAT(*request->query, ElementsAre(Pair("metadata", ""), Pair("versionId", "v")));
  // An empty metadata map yields no value at all rather than an empty map.
  EXPECT_FALSE(request->meta.has_value());
}

// Runs each document through the same checks of body, length and digest.
TEST(PutObjectTaggingTransTest, DocumentDigestAndLength) {
  struct Case {
    std::vector<Tag> tags;
    std::string document;
  };
  // No tags drop the "Tags" list altogether, two tags keep their order, and the last case has a
  // quote and a backslash that JSON must escape.
  const Case cases[] = {
      {{}, R"({"TagSet":{}})"},
      {{{"a", "1"}, {"b", "2"}},
       R"({"TagSet":{"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"2"}]}})"},
      {{{"q\"uo\\te", "v"}}, R"({"TagSet":{"Tags":[{"Key":"q\"uo\\te","Value":"v"}]}})"},
  };
  for (const auto& c : cases) {
    PutObjectTaggingInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.tag_set.tags = c.tags;
    const auto request = input.trans(kConfig);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, HttpMethod::Put);
    ASSERT_TRUE(request->body.has_value());
    EXPECT_EQ(request->body->view(), c.document);
    // Length and digest are computed from the expected text, not from the returned body, so they
    // are checked independently of it.
    EXPECT_EQ(request->header.at("Content-Length"), std::to_string(c.document.size()));
    EXPECT_EQ(request->header.at("Content-MD5"), md5_base64(c.document));
    EXPECT_THAT(*request->query, ElementsAre(Pair("tagging", "")));
  }
}

TEST(PutObjectTaggingTransTest, TextJsonCannotCarryFails) {
  PutObjectTaggingInput input;
  input.bucket = "bkt";
  input.key = "k";
  // The byte FF never occurs in valid UTF-8, so the encoder has to reject this tag key.
  input.tag_set.tags = {{"\xFF", "v"}};
  const auto request = input.trans(kConfig);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().client()->message, "trans json error");
  // The cause is an optional, so it is asserted before its kind is read.
  ASSERT_TRUE(request.error().client()->cause.has_value());
  EXPECT_EQ(request.error().client()->cause->kind, KivErrorCauseKind::JsonError);
}

TEST(DeleteObjectTaggingTransTest, QueryOnly) {
  DeleteObjectTaggingInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.version_id = "v";
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Delete);
  // With no body attached there is no length or digest header either.
  EXPECT_THAT(request->header, IsEmpty());
  EXPECT_THAT(*request->query, ElementsAre(Pair("tagging", ""), Pair("versionId", "v")));
}

TEST(PutSymlinkTransTest, TargetKeepsSlashesAndEncodesBlanks) {
  // The empty target passes through make; the refusal on the next line comes from trans.
  auto input = PutSymlinkInput::make("bkt", "link", "");
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty symlink target key");
  input.symlink_target_key = "dir/a b";
  input.symlink_target_bucket = "other";
  input.storage_class = StorageClass::ColdArchive;
  input.forbid_overwrite = true;
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  // The target bucket appears in a header of its own and is not joined to the key, unlike the
  // source of a copy.
  EXPECT_THAT(request->header, ElementsAre(Pair("x-kiv-forbid-overwrite", "true"),
                                           Pair("x-kiv-storage-class", "COLD_ARCHIVE"),
                                           Pair("x-kiv-symlink-bucket", "other"),
                                           Pair("x-kiv-symlink-target", "dir/a%20b")));
  EXPECT_THAT(*request->query, ElementsAre(Pair("symlink", "")));
}

}  // namespace
}  // namespace orv_kiv_sdk
