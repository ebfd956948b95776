/*
 * Serves a string as a stream of chunks and drains such a stream back into one string: next()
 * advances offset_ through the bytes and chunks_ towards the failure point, and read_all calls it
 * until it gets an empty optional or an error.
 */
#include "kivnativeclient_core/testing/memory_byte_stream.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivnativeclient_core::test_support {

// A chunk size of 0 is raised to 1, because empty slices would leave offset_ in place and read_all
// would never finish.
MemoryByteStream::MemoryByteStream(std::string data, std::size_t chunk_size,
                                   std::optional<std::size_t> fail_after_chunks, std::string error)
    : data_(platform::bytes::Bytes::from_string(std::move(data))),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      fail_after_chunks_(fail_after_chunks),
      error_(std::move(error)) {}

boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>>
MemoryByteStream::next() {
  // Tested before the end of data: 10 bytes in chunks of 4 come out as 4, 4 and 2, and with a
  // failure point of 3 the fourth call returns the error instead of the end.
  if (fail_after_chunks_ && chunks_ >= *fail_after_chunks_) {
    if (hold_failure_) {
      // as_tuple hands the cancellation back as an error code instead of throwing, so the
      // co_return below still delivers error_.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Copied rather than moved, so a further call fails with the same text.
    co_return std::unexpected(error_);
  }
  if (offset_ >= data_.size()) co_return std::optional<platform::bytes::Bytes>{};
  auto chunk = data_.slice(offset_, chunk_size_);
  offset_ += chunk.size();
  ++chunks_;
  co_return std::optional<platform::bytes::Bytes>(std::move(chunk));
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_all(
    platform::bytes::ByteStream& stream) {
  std::string out;
  while (true) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // Only the empty optional ends the loop; a chunk of zero bytes would just append nothing.
    if (!chunk->has_value()) co_return out;
    out.append((*chunk)->view());
  }
}

}  // namespace kivnativeclient_core::test_support
