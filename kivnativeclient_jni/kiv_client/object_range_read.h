// The ranged read of readObjectRange: exactly the bytes asked for, fewer only
// where the object ends, never more, read through a read stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_jni::kiv_client {

// Reads [offset, offset + length) of the object (offset >= 0, length >= 1) on
// the client's runtime; an offset at or past the end gives no bytes.
KivResult<std::vector<std::uint8_t>> read_object_range(
    const std::shared_ptr<kivnativeclient_core::KivClient>& client, std::string bucket,
    std::string key, std::int64_t offset, std::int64_t length);

}  // namespace kivnativeclient_jni::kiv_client
