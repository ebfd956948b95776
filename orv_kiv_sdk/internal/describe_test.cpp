/*
 * Checks the describe step across the input types: the operation names, the order of the key and
 * bucket checks, the effect of a custom domain and the treatment of blanks. Two templates run the
 * common checks on a given input type and return its operation name, which the first test compares
 * with the expected text. The later tests look at single rules on one representative input, and at
 * the two types whose describe does not fail.
 */
#include "orv_kiv_sdk/internal/describe.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/internal/bucket_inputs.h"
#include "orv_kiv_sdk/multipart/lifecycle_inputs.h"
#include "orv_kiv_sdk/multipart/part_inputs.h"
#include "orv_kiv_sdk/object/change_inputs.h"
#include "orv_kiv_sdk/object/list_inputs.h"
#include "orv_kiv_sdk/object/read_inputs.h"
#include "orv_kiv_sdk/object/upload_inputs.h"

namespace orv_kiv_sdk {
namespace {

// An empty text stands for success. A failure is read through client(), so the helper is meant for
// client errors only.
std::string message_of(const KivResult<InputDescription>& result) {
  return result ? std::string() : result.error().client()->message;
}

// Describes a valid input, then the same input with an empty key and a bad bucket. The key message
// must win, which pins the order of the two checks.
template <class Input>
std::string_view object_operation() {
  Input input;
  input.bucket = "bkt";
  input.key = "k";
  auto description = input.describe(false);
  EXPECT_TRUE(description.has_value());
  input.key.clear();
  input.bucket = "BAD";
  EXPECT_EQ(message_of(input.describe(false)), "invalid object name");
  // If the description failed, an empty name is returned, so the comparison in the caller fails as
  // well and no missing value is read.
  return description ? description->operation : std::string_view();
}

// The bucket counterpart of object_operation: there is no key to set, and the description must
// report an empty one.
template <class Input>
std::string_view bucket_operation() {
  Input input;
  input.bucket = "bkt";
  auto description = input.describe(false);
  EXPECT_TRUE(description.has_value());
  EXPECT_TRUE(description->key.empty());
  input.bucket = "BAD";
  // "BAD" has three letters, which satisfies the minimum length, so it is the upper case that gets
  // refused.
  EXPECT_EQ(message_of(input.describe(false)), "invalid bucket name, the character set is illegal");
  return description ? description->operation : std::string_view();
}

// Each line instantiates a helper for one type, so it covers the valid case and the error case
// along with the name. A new input type needs its own line here. ListBucketsInput has no bucket
// field for the helpers to set and is tested separately below.
TEST(DescribeTest, OperationNamesOfEveryInput) {
  EXPECT_EQ(object_operation<GetObjectInput>(), "GetObject");
  EXPECT_EQ(object_operation<HeadObjectInput>(), "HeadObject");
  EXPECT_EQ(object_operation<GetFileStatusInput>(), "GetFileStatus");
  EXPECT_EQ(object_operation<GetSymlinkInput>(), "GetSymlink");
  EXPECT_EQ(object_operation<GetObjectTaggingInput>(), "GetObjectTagging");
  EXPECT_EQ(object_operation<PutObjectInput>(), "PutObject");
  EXPECT_EQ(object_operation<PutObjectFromBufferInput>(), "PutObjectFromBuffer");
  EXPECT_EQ(object_operation<PutObjectFromFileInput>(), "PutObjectFromFile");
  EXPECT_EQ(object_operation<AppendObjectFromBufferInput>(), "AppendObjectFromBuffer");
  EXPECT_EQ(object_operation<AppendObjectFromFileInput>(), "AppendObjectFromFile");
  EXPECT_EQ(object_operation<ModifyObjectFromBufferInput>(), "ModifyObjectFromBuffer");
  EXPECT_EQ(object_operation<ModifyObjectFromFileInput>(), "ModifyObjectFromFile");
  EXPECT_EQ(object_operation<CopyObjectInput>(), "CopyObject");
  EXPECT_EQ(object_operation<RenameObjectInput>(), "RenameObject");
  EXPECT_EQ(object_operation<DeleteObjectInput>(), "DeleteObject");
  EXPECT_EQ(object_operation<SetObjectMetaInput>(), "SetObjectMeta");
  EXPECT_EQ(object_operation<PutObjectTaggingInput>(), "PutObjectTagging");
  EXPECT_EQ(object_operation<DeleteObjectTaggingInput>(), "DeleteObjectTagging");
  EXPECT_EQ(object_operation<PutSymlinkInput>(), "PutSymlink");
  EXPECT_EQ(object_operation<CreateMultipartUploadInput>(), "CreateMultipartUpload");
  EXPECT_EQ(object_operation<UploadPartInput>(), "UploadPart");
  EXPECT_EQ(object_operation<UploadPartFromBufferInput>(), "UploadPartFromBuffer");
  EXPECT_EQ(object_operation<UploadPartCopyInput>(), "UploadPartCopy");
  EXPECT_EQ(object_operation<CompleteMultipartUploadInput>(), "CompleteMultipartUpload");
  EXPECT_EQ(object_operation<AbortMultipartUploadInput>(), "AbortMultipartUpload");
  EXPECT_EQ(bucket_operation<ListObjectsType2Input>(), "ListObjectsType2");
  EXPECT_EQ(bucket_operation<ListObjectVersionsInput>(), "ListObjectVersions");
  EXPECT_EQ(bucket_operation<ListMultipartUploadsInput>(), "ListMultipartUploads");
  EXPECT_EQ(bucket_operation<DeleteMultiObjectsInput>(), "DeleteMultiObjects");
  EXPECT_EQ(bucket_operation<HeadBucketInput>(), "HeadBucket");
  EXPECT_EQ(bucket_operation<CreateBucketInput>(), "CreateBucket");
  EXPECT_EQ(bucket_operation<DeleteBucketInput>(), "DeleteBucket");
}

TEST(DescribeTest, CustomDomainSkipsTheBucketCheck) {
  // An empty bucket would fail the length rule, so success here shows that the check is skipped
  // altogether.
  GetObjectInput input = GetObjectInput::make("", "k");
  EXPECT_TRUE(input.describe(true).has_value());
  input.bucket = "Not_A_Bucket";
  EXPECT_TRUE(input.describe(true).has_value());
  // The same input is refused once the flag is false, so the flag alone decides.
  EXPECT_FALSE(input.describe(false).has_value());
  // The empty key is still refused.
  input.key.clear();
  EXPECT_EQ(message_of(input.describe(true)), "invalid object name");
}

// Follows one input through describe and trans: the description keeps the bucket as given, and the
// request carries it trimmed. The key keeps its blanks in both.
TEST(DescribeTest, BucketIsCheckedTrimmedAndReturnedAsGiven) {
  const auto config = config::ClientConfig{};
  GetObjectInput input = GetObjectInput::make(" bkt\t", " k ");
  const auto description = input.describe(false);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->bucket, " bkt\t");
  EXPECT_EQ(description->key, " k ");
  const auto request = input.trans(config);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->bucket, "bkt");
  EXPECT_EQ(request->key, " k ");
}

// The blanks around the name must neither fail the check nor vanish from the description.
TEST(DescribeTest, BucketLevelInputChecksTheTrimmedBucket) {
  HeadBucketInput input;
  input.bucket = "  bkt ";
  const auto description = input.describe(false);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->bucket, "  bkt ");
  input.bucket = "";
  // An empty name has length 0, below the minimum of 3, so the length message appears and not the
  // one about characters.
  EXPECT_EQ(message_of(input.describe(false)), "invalid bucket name, the length must be [3, 63]");
  EXPECT_TRUE(input.describe(true).has_value());
}

// bucket() reports an error while describe() succeeds, which shows that describe drops that error.
TEST(DescribeTest, ListBucketsNeverFails) {
  const ListBucketsInput input;
  EXPECT_EQ(input.bucket().error().client()->message, "unsupported");
  const auto description = input.describe(false);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->operation, "ListBuckets");
  EXPECT_TRUE(description->bucket.empty());
  EXPECT_TRUE(description->key.empty());
}

// Describing the placeholder succeeds with empty bucket and key, whereas asking it for a bucket or
// a request fails with a text that names the step.
TEST(DescribeTest, PlaceholderTranslator) {
  const MockAsyncInputTranslator mock;
  const auto description = mock.describe(false);
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->operation, "MockAsyncInputTranslator");
  EXPECT_TRUE(description->bucket.empty());
  EXPECT_TRUE(description->key.empty());
  EXPECT_EQ(mock.bucket().error().client()->message, "invoke MockAsyncInputTranslator.bucket");
  EXPECT_EQ(mock.trans().error().client()->message, "invoke MockAsyncInputTranslator.trans");
  // These texts belong to the default steps of real inputs, not to the placeholder, and name the
  // interface instead.
  EXPECT_EQ(internal::missing_key_error().client()->message, "invoke InputDescriptor.key");
  EXPECT_EQ(internal::missing_trans_error().client()->message, "invoke InputTranslator.trans");
}

}  // namespace
}  // namespace orv_kiv_sdk
