/*
 * Implements the describe step of the bucket operations. Head, delete and create hand their
 * operation name and bucket to describe_bucket and so share one bucket check, while the listing
 * has no bucket and builds its description itself.
 */
#include "orv_kiv_sdk/internal/bucket_inputs.h"

namespace orv_kiv_sdk {

KivResult<InputDescription> HeadBucketInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<InputDescription> DeleteBucketInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<InputDescription> CreateBucketInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<std::string_view> ListBucketsInput::bucket() const { return fail("unsupported"); }

// The result of bucket() is discarded, so its error does not reach the caller, whatever the domain
// flag says.
KivResult<InputDescription> ListBucketsInput::describe(bool /*is_custom_domain*/) const {
  (void)bucket();
  return InputDescription{.operation = kOperation, .bucket = {}, .key = {}};
}

}  // namespace orv_kiv_sdk
