// HeadBucket and the client's per-bucket cache of its answers, which tells the
// operations that need it a bucket's type without a request each time.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/bucket_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

// One HeadBucket request, never cached.
boost::asio::awaitable<KivResult<HeadBucketOutput>> head_bucket(
    std::shared_ptr<PublicKivClient> client, HeadBucketInput& input);

// The bucket's HeadBucket answer from the client's cache, asking the service
// (with the caller's bucket, request host and request date only) when there is
// no valid entry. A bad bucket name fails before the cache is touched; a failed
// request stores nothing.
boost::asio::awaitable<KivResult<HeadBucketOutput>> cached_head_bucket(
    std::shared_ptr<PublicKivClient> client, const HeadBucketInput& input);

}  // namespace orv_kiv_sdk::asynchronous::kiv
