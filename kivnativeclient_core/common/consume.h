// Draining the rest of a response body so that its connection can be reused.
#pragma once

#include "platform/bytes/byte_stream.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace kivnativeclient_core::common {

// Reads and discards what is left of `body` when the rest (total − consumed)
// is within `limit` (1 MiB when none), at most about `limit` bytes; otherwise
// drops the body unread. Never fails: a read error ends the drain with a DEBUG
// record.
boost::asio::awaitable<void> consume_to_eof(std::optional<std::uint64_t> limit,
                                            std::unique_ptr<platform::bytes::ByteStream> body,
                                            std::uint64_t consumed, std::uint64_t total);

}  // namespace kivnativeclient_core::common
