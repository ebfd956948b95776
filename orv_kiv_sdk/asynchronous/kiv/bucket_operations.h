// The bucket operations of the public-cloud client: create, delete and the
// account's listing. Create and delete are not resent after a network failure
// or a 408.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/bucket_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

boost::asio::awaitable<KivResult<CreateBucketOutput>> create_bucket(
    std::shared_ptr<PublicKivClient> client, CreateBucketInput& input);

boost::asio::awaitable<KivResult<DeleteBucketOutput>> delete_bucket(
    std::shared_ptr<PublicKivClient> client, DeleteBucketInput& input);

boost::asio::awaitable<KivResult<ListBucketsOutput>> list_buckets(
    std::shared_ptr<PublicKivClient> client, ListBucketsInput& input);

}  // namespace orv_kiv_sdk::asynchronous::kiv
