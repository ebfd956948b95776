// The ranged read of readObjectRange: exactly the bytes asked for, fewer only
// where the object ends, never more, read in one ranged request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orv_kiv_sdk/error.h"
#include "platform/bytes/byte_stream.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_jni::kiv_client {

// "bytes={offset}-{last}", the last byte clamped to the largest offset.
std::string range_header(std::int64_t offset, std::int64_t length);

// Skips `skip` bytes of `body`, then collects at most `length` bytes; stops at
// the end of the body. A body error is a client error.
boost::asio::awaitable<KivResult<std::vector<std::uint8_t>>> collect_range(
    platform::bytes::ByteStream& body, std::uint64_t skip, std::uint64_t length);

// Reads [offset, offset + length) of the object (offset >= 0, length >= 1) on
// the client's runtime; an offset at or past the end gives no bytes.
KivResult<std::vector<std::uint8_t>> read_object_range(
    const std::shared_ptr<kivnativeclient_core::KivClient>& client, std::string bucket,
    std::string key, std::int64_t offset, std::int64_t length);

}  // namespace kivnativeclient_jni::kiv_client
