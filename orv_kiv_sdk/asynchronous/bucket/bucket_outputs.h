// Output records of the bucket operations and the parsers that fill them from
// a success answer: bucket properties and the location from headers, the
// account's buckets from the JSON body.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/asynchronous/object/change_outputs.h"
#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/records/buckets.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

struct HeadBucketOutput {
  RequestInfo request_info;
  std::string region;
  std::string project_name;
  // Absent unless the header holds exactly one of the kind's texts.
  std::optional<AzRedundancy> az_redundancy;
  std::optional<BucketType> bucket_type;
  std::optional<StorageClass> storage_class;
};

struct CreateBucketOutput {
  RequestInfo request_info;
  std::string location;
};

using DeleteBucketOutput = InfoOnlyOutput;

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::bucket {

// Reads the headers only; never fails.
boost::asio::awaitable<KivResult<HeadBucketOutput>> head_bucket_output(
    DocumentRequest& request, platform::http::Response response, RequestInfo info,
    internal::UserMeta meta);
boost::asio::awaitable<KivResult<CreateBucketOutput>> create_bucket_output(
    DocumentRequest& request, platform::http::Response response, RequestInfo info,
    internal::UserMeta meta);
boost::asio::awaitable<KivResult<DeleteBucketOutput>> delete_bucket_output(
    DocumentRequest& request, platform::http::Response response, RequestInfo info,
    internal::UserMeta meta);
// The whole body read as the JSON listing (at most 50 MiB).
boost::asio::awaitable<KivResult<ListBucketsOutput>> list_buckets_output(
    DocumentRequest& request, platform::http::Response response, RequestInfo info,
    internal::UserMeta meta);

}  // namespace orv_kiv_sdk::asynchronous::bucket
