// The requests of the bucket operations (head, create, delete, list): the
// method, the trimmed bucket and the bucket headers; none of them can fail.
#pragma once

#include "orv_kiv_sdk/internal/bucket_inputs.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk::asynchronous::bucket {

DocumentRequest head_bucket_request(const HeadBucketInput& input);
DocumentRequest delete_bucket_request(const DeleteBucketInput& input);
DocumentRequest create_bucket_request(const CreateBucketInput& input);
// No bucket: the request goes to the endpoint itself.
DocumentRequest list_buckets_request(const ListBucketsInput& input);

}  // namespace orv_kiv_sdk::asynchronous::bucket
