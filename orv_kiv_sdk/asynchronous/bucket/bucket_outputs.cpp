/*
 * Turns the answers of successful bucket requests into output records. The callers' request info
 * is moved into each record, and the rest comes from headers or, for the bucket listing, from the
 * JSON body. Only list_buckets_output waits for the body and can return an error; the other three
 * have no error path. None of them looks at the response status, so the caller must have sorted
 * out failed answers before.
 */
#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"

#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"

namespace orv_kiv_sdk::asynchronous::bucket {

namespace asio = boost::asio;
using orv_kiv_sdk::internal::get_header_str;
using orv_kiv_sdk::internal::get_header_string;

asio::awaitable<KivResult<HeadBucketOutput>> head_bucket_output(DocumentRequest&,
                                                                platform::http::Response response,
                                                                RequestInfo info,
                                                                internal::UserMeta) {
  // The response is a by-value parameter and lives in the coroutine frame, so this reference holds
  // until the coroutine ends.
  const auto& headers = response.headers;
  HeadBucketOutput out{.request_info = std::move(info),
                       .region = get_header_string(headers, "x-kiv-bucket-region"),
                       .project_name = get_header_string(headers, "x-kiv-project-name")};
  out.storage_class =
      orv_kiv_sdk::internal::parse_storage_class(get_header_str(headers, "x-kiv-storage-class"));
  const std::string_view redundancy = get_header_str(headers, "x-kiv-az-redundancy");
  // The match is exact and case-sensitive: "multi-az" sets the value, while "MULTI-AZ" or a
  // missing header leaves it absent without an error.
  if (redundancy == "multi-az") out.az_redundancy = AzRedundancy::MultiAz;
  if (redundancy == "single-az") out.az_redundancy = AzRedundancy::SingleAz;
  const std::string_view type = get_header_str(headers, "x-kiv-bucket-type");
  if (type == "fns") out.bucket_type = BucketType::Fns;
  if (type == "hns") out.bucket_type = BucketType::Hns;
  co_return out;
}

asio::awaitable<KivResult<CreateBucketOutput>> create_bucket_output(
    DocumentRequest&, platform::http::Response response, RequestInfo info, internal::UserMeta) {
  co_return CreateBucketOutput{.request_info = std::move(info),
                               .location = get_header_string(response.headers, "Location")};
}

asio::awaitable<KivResult<DeleteBucketOutput>> delete_bucket_output(DocumentRequest&,
                                                                    platform::http::Response,
                                                                    RequestInfo info,
                                                                    internal::UserMeta) {
  co_return DeleteBucketOutput{.request_info = std::move(info)};
}

asio::awaitable<KivResult<ListBucketsOutput>> list_buckets_output(DocumentRequest&,
                                                                  platform::http::Response response,
                                                                  RequestInfo info,
                                                                  internal::UserMeta) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto out = orv_kiv_sdk::internal::parse_json<ListBucketsOutput>(*body);
  if (!out) co_return std::unexpected(std::move(out.error()));
  // The parser sees only the body text, so the request info has to be added after it has built the
  // record.
  out->request_info = std::move(info);
  // The explicit move is needed because *out is part of a larger object, which co_return would
  // otherwise copy, with its whole bucket list.
  co_return std::move(*out);
}

}  // namespace orv_kiv_sdk::asynchronous::bucket
