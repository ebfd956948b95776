// The from-file translations of put, append, modify and part upload: the
// request of the input's other fields with the local file, opened anew for
// every attempt, as its body; and the put input an append becomes when it
// creates the object.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/asynchronous/multipart/part_file_input.h"
#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/object/upload_inputs.h"
#include "platform/async/runtime.h"

namespace orv_kiv_sdk::asynchronous::file {

// Without a content length of its own the request declares the rest of the
// file from the offset. An empty path gives a request without a body.
boost::asio::awaitable<KivResult<FileRequest>> from_file_request(
    platform::async::Runtime& runtime, const PutObjectFromFileInput& input,
    const config::ClientConfig& config);
// A negative offset fails before the file is opened.
boost::asio::awaitable<KivResult<FileRequest>> from_file_request(
    platform::async::Runtime& runtime, const AppendObjectFromFileInput& input,
    const config::ClientConfig& config);
boost::asio::awaitable<KivResult<FileRequest>> from_file_request(
    platform::async::Runtime& runtime, const ModifyObjectFromFileInput& input,
    const config::ClientConfig& config);
boost::asio::awaitable<KivResult<FileRequest>> from_file_request(
    platform::async::Runtime& runtime, const UploadPartFromFileInput& input,
    const config::ClientConfig& config);

// The put fields of an append: object, header fields, content length, ACL and
// grants, storage class, metadata, traffic limit, expiry and notification
// parameters. Conditions, offset and listeners are not carried over.
PutObjectBasicInput to_stream_input(const AppendObjectBasicInput& input);

}  // namespace orv_kiv_sdk::asynchronous::file
