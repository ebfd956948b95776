/*
 * Builds the HTTP requests of the bucket operations without sending them. Each builder hands
 * start_request its operation, method and bucket, with an empty last argument, and gets back a
 * request it may still change. The create and list builders then add headers for the optional
 * inputs that are present, so an absent value leaves no header behind.
 */
#include "orv_kiv_sdk/asynchronous/bucket/bucket_requests.h"

#include "orv_kiv_sdk/internal/request_helpers.h"

namespace orv_kiv_sdk::asynchronous::bucket {

using orv_kiv_sdk::internal::insert_non_empty;
using orv_kiv_sdk::internal::start_request;

namespace {

// An unset type adds nothing; insert_or_assign replaces a value already stored under this name.
void put_bucket_type(RequestStringMap& header, const std::optional<BucketType>& type) {
  if (type) header.insert_or_assign("x-kiv-bucket-type", std::string(to_text(*type)));
}

}  // namespace

DocumentRequest head_bucket_request(const HeadBucketInput& input) {
  return start_request<DocumentBody>(HeadBucketInput::kOperation, HttpMethod::Head, input.bucket,
                                     "");
}

DocumentRequest delete_bucket_request(const DeleteBucketInput& input) {
  return start_request<DocumentBody>(DeleteBucketInput::kOperation, HttpMethod::Delete,
                                     input.bucket, "");
}

DocumentRequest create_bucket_request(const CreateBucketInput& input) {
  auto request =
      start_request<DocumentBody>(CreateBucketInput::kOperation, HttpMethod::Put, input.bucket, "");
  // Refers into `request`, so headers added through it travel with the request returned below.
  auto& header = request.header;
  orv_kiv_sdk::internal::set_acl_headers(header, input);
  // Optional enums are tested for presence and turned into text, while the plain strings below go
  // through insert_non_empty.
  if (input.storage_class) {
    header.insert_or_assign("x-kiv-storage-class", std::string(to_text(*input.storage_class)));
  }
  if (input.az_redundancy) {
    header.insert_or_assign("x-kiv-az-redundancy", std::string(to_text(*input.az_redundancy)));
  }
  insert_non_empty(header, "x-kiv-project-name", input.project_name);
  insert_non_empty(header, "x-kiv-tagging", input.tagging);
  put_bucket_type(header, input.bucket_type);
  return request;
}

DocumentRequest list_buckets_request(const ListBucketsInput& input) {
  auto request = start_request<DocumentBody>(ListBucketsInput::kOperation, HttpMethod::Get, "", "");
  insert_non_empty(request.header, "x-kiv-project-name", input.project_name);
  put_bucket_type(request.header, input.bucket_type);
  return request;
}

}  // namespace orv_kiv_sdk::asynchronous::bucket
