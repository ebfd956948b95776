// Test support: a ByteStream over bytes held in memory, handed out in chunks of
// a fixed size, optionally failing after a number of chunks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes/byte_stream.h"

namespace kivnativeclient_core::test_support {

class MemoryByteStream final : public platform::bytes::ByteStream {
 public:
  // `fail_after_chunks`: the chunk index at which `error` is returned instead.
  MemoryByteStream(std::string data, std::size_t chunk_size,
                   std::optional<std::size_t> fail_after_chunks = std::nullopt,
                   std::string error = "stream failed");

  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override;

  // The failing read first waits until its caller cancels it, as a socket
  // read that is cut off when its stream closes.
  void hold_failure_until_cancelled() { hold_failure_ = true; }

 private:
  platform::bytes::Bytes data_;
  std::size_t chunk_size_;
  std::size_t offset_ = 0;
  std::size_t chunks_ = 0;
  std::optional<std::size_t> fail_after_chunks_;
  std::string error_;
  bool hold_failure_ = false;
};

// Reads a stream to its end; the stream's error text on failure.
boost::asio::awaitable<std::expected<std::string, std::string>> read_all(
    platform::bytes::ByteStream& stream);

}  // namespace kivnativeclient_core::test_support
