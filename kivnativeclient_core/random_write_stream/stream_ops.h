// The operations on a whole random-write stream: truncate, flush, close and
// the write-back close, abort and the invalidation at the context's close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

struct EtagSize {
  std::string etag;
  std::uint64_t size = 0;
  bool operator==(const EtagSize&) const = default;
};

// Shrinks the stream to `new_size` (negative: 0); nothing is sent (truncate.cpp).
boost::asio::awaitable<KivResult<void>> truncate(StreamRef stream, std::int64_t new_size);

// Uploads what changed and completes the upload; a Closed or Detached stream
// answers its close result (flush.cpp).
boost::asio::awaitable<KivResult<EtagSize>> flush(StreamRef stream);
// Flushes and marks the stream Closed; in write-back close mode only records
// the request for the background flush.
boost::asio::awaitable<KivResult<EtagSize>> close(StreamRef stream);
// Performs a recorded write-back close; true when the mark is cleared.
boost::asio::awaitable<KivResult<bool>> background_writeback_close(StreamRef stream);
// The uploads of the stream and the completion (front_flush.cpp), each part
// flushed in `mode`; the caller holds the operation lock.
boost::asio::awaitable<PartResult<EtagSize>> front_flush(
    StreamRef stream, PartFlushMode mode = PartFlushMode::Ordinary);

// Clears a write-back close mark (compare-and-swap from the value read).
void clear_writeback_mark(WriteContext& wc);

// Recycles every part and aborts the multipart upload; always succeeds, failures
// are logged (abort.cpp).
boost::asio::awaitable<KivResult<void>> async_abort(StreamRef stream);
// As async_abort, with the abort request left to a spawned task.
boost::asio::awaitable<KivResult<void>> background_async_abort(StreamRef stream);
// The abort itself; the caller holds the operation lock.
boost::asio::awaitable<void> try_abort_multipart_upload(StreamRef stream, std::string reason,
                                                        bool background);
// Last flush, attribute sync, Invalid, and removal of local part data; a
// stream whose last flush fails keeps its local data and ends Failed.
boost::asio::awaitable<KivResult<void>> async_close_and_invalid(StreamRef stream);

}  // namespace kivnativeclient_core::random_write_stream
