// The carrier of a streamed part body: a bounded channel whose receiving side
// is the request body, fed by a task that produces the part's bytes in order.
#pragma once

#include "platform/async/channel.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kivnativeclient_core::random_write_stream {

enum class BodyErrorKind { Other, UnexpectedEof };

struct BodyError {
  BodyErrorKind kind = BodyErrorKind::Other;
  std::string message;
};

// A chunk of at most 1 MiB, or an error that is always the last item.
using BodyItem = std::variant<platform::bytes::Bytes, BodyError>;

inline constexpr std::size_t body_channel_capacity = 8;
inline constexpr std::size_t body_chunk_size = 1 << 20;

using BodySender = platform::async::Sender<BodyItem>;

// (sender, body stream). The stream yields the items in order and ends once
// every sender is gone and every item was taken.
std::pair<BodySender, std::unique_ptr<platform::bytes::ByteStream>> new_channel_body();

// Waits while the channel is full; false when the receiving side is gone.
boost::asio::awaitable<bool> send_body_item(const BodySender& sender, BodyItem item);

// The shared read-only buffer of 1 MiB zero bytes that zero chunks slice.
const platform::bytes::Bytes& zero_megabyte();

}  // namespace kivnativeclient_core::random_write_stream
