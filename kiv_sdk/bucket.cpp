/*
 * Builds the HEAD request for a bucket and turns the answer into bucket properties. trans fills in
 * the operation, bucket and caller's headers; parse later gets that request back along with the
 * response and takes the properties from headers, without reading the body.
 */
#include "kiv_sdk/bucket.h"

#include "kiv_sdk/object_output.h"

namespace kiv_sdk {

TranslatedRequest HeadBucketInput::trans() const {
  TranslatedRequest request{.operation = "HeadBucket", .method = Method::Head, .bucket = bucket};
  request.headers = headers;
  return request;
}

boost::asio::awaitable<KivResult<HeadBucketOutput>> HeadBucketOutput::parse(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  const auto& h = response.headers;
  HeadBucketOutput out;
  // The name is the one that was asked for, carried over from the request, not read from the
  // answer.
  out.name = std::move(request.bucket);
  out.location = internal::header_string(h, "Location");
  out.region = internal::header_string(h, "x-kiv-bucket-region");
  out.storage_class = internal::header_string(h, "x-kiv-storage-class");
  if (out.storage_class.empty()) out.storage_class = "STANDARD";
  out.az_redundancy = internal::header_string(h, "x-kiv-az-redundancy");
  out.project_name = internal::header_string(h, "x-kiv-project-name");
  out.bucket_type = internal::header_string(h, "x-kiv-bucket-type");
  out.request_info = std::move(head.info);
  co_return out;
}

}  // namespace kiv_sdk
