// Appends from a buffer or a file. On a bucket with a hierarchical namespace
// the append is checked against the object and sent as a put (new object) or
// a modify at the offset; elsewhere it is sent as an append. Appends and
// modifies are not resent after a network failure or a 408.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/object/upload_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

boost::asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_buffer(
    std::shared_ptr<PublicKivClient> client, AppendObjectFromBufferInput& input);
boost::asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_file(
    std::shared_ptr<PublicKivClient> client, AppendObjectFromFileInput& input);

boost::asio::awaitable<KivResult<ModifyObjectOutput>> modify_object_from_buffer(
    std::shared_ptr<PublicKivClient> client, ModifyObjectFromBufferInput& input);
boost::asio::awaitable<KivResult<ModifyObjectOutput>> modify_object_from_file(
    std::shared_ptr<PublicKivClient> client, ModifyObjectFromFileInput& input);

struct AppendOffsetCheck {
  std::string etag;     // of the existing empty object the head request saw
  bool absent = false;  // the head request found no object
};

// At offset 0 (or below) with a known content length the object is headed: a
// non-empty one fails with "invalid offset,  expected {}, actual {}".
boost::asio::awaitable<KivResult<AppendOffsetCheck>> check_append_offset(
    std::shared_ptr<PublicKivClient> client, std::string_view bucket, std::string_view key,
    std::int64_t offset, std::int64_t content_length, GenericOptions options);

}  // namespace orv_kiv_sdk::asynchronous::kiv
