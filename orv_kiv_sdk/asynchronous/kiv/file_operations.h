// Put of a local file as one object: every attempt opens the file again and
// sends it whole, so the upload may be retried.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/object/upload_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

boost::asio::awaitable<KivResult<PutObjectOutput>> put_object_from_file(
    std::shared_ptr<PublicKivClient> client, PutObjectFromFileInput& input);

}  // namespace orv_kiv_sdk::asynchronous::kiv
