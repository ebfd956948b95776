// A part's streamed body: the plan of its pieces (local buffer or file bytes,
// remote bytes, zeros) and the task that feeds them into the body channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kivnativeclient_core/random_write_stream/body_channel.h"
#include "kivnativeclient_core/random_write_stream/segment_plan.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

// Offsets relative to the part's first byte, half-open.
struct BufferPiece {
  platform::bytes::Bytes bytes;
};
struct LocalFilePiece {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct RemotePiece {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
struct ZerosPiece {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
using BodyPiece = std::variant<BufferPiece, LocalFilePiece, RemotePiece, ZerosPiece>;

struct BodyPlan {
  // In offset order; together exactly [0, length).
  std::deque<BodyPiece> pieces;
  // Present when a piece reads the local data file.
  std::optional<std::string> local_file_path;
  std::optional<RemoteRead> remote_read;
};

// Plans the body of [0, length) of the part at `first_offset`; the only
// failure is the refusal to read an uploaded part back.
boost::asio::awaitable<KivResult<BodyPlan>> build_body_stream(std::shared_ptr<PartData> data,
                                                              std::shared_ptr<WriteContext> wc,
                                                              std::int64_t first_offset,
                                                              std::int64_t length);

// Sends the plan's bytes in order (chunks of at most 1 MiB); any failure is the
// last item. Ends early when the receiving side is gone.
boost::asio::awaitable<void> feed_body(BodyPlan plan, std::shared_ptr<WriteContext> wc,
                                       BodySender sender);

}  // namespace kivnativeclient_core::random_write_stream
