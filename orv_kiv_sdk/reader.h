// RequestBodyReader: the byte stream that carries an upload or a downloaded
// object body through the SDK, cutting it at its declared length, failing a
// short one, pacing it through the rate limiter and computing its CRC-64.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/rate_limiter.h"
#include "platform/bytes/byte_stream.h"
#include "platform/crc/crc64.h"

namespace orv_kiv_sdk::reader {

// The final CRC-64 of a body, published once by the reader that reached its
// end. An unpublished cell means no checksum is known (never "0").
class CrcCell {
 public:
  // False when a value was published before; the first one stays.
  bool publish(std::uint64_t value);
  std::optional<std::uint64_t> value() const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  std::uint64_t value_ = 0;
};

struct ReaderOptions {
  std::optional<std::uint64_t> content_length;
  // CRC-64 of the object bytes that precede this body.
  std::optional<std::uint64_t> initial_crc;
  // The CRC-64 the whole data must have, checked when the body ends.
  std::optional<std::uint64_t> expected_crc;
  // Present: the reader computes the CRC-64 and publishes it here.
  std::shared_ptr<CrcCell> crc_cell;
  std::shared_ptr<RateLimiter> rate_limiter;
};

// Consecutive refused token requests after which a chunk fails the stream.
inline constexpr int kMaxAcquireTries = 30;

class RequestBodyReader final : public platform::bytes::ByteStream {
 public:
  RequestBodyReader(std::unique_ptr<platform::bytes::ByteStream> inner, ReaderOptions options);

  // Errors: the inner stream's own, "premature end, expected {}, actual {}",
  // "exceeded max acquire times", "expect crc64 {}, actual crc64 {}".
  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override;

  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  using Outcome = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

  boost::asio::awaitable<std::expected<void, std::string>> acquire(std::uint64_t n);
  std::expected<void, std::string> finish_crc64();
  Outcome fail(std::string message);

  std::unique_ptr<platform::bytes::ByteStream> inner_;
  ReaderOptions options_;
  std::optional<platform::crc::Crc64> digest_;
  std::uint64_t bytes_read_ = 0;
  // The part of a chunk not yet handed out while the rate limiter admits it
  // piece by piece.
  std::optional<platform::bytes::Bytes> rest_;
  bool rest_is_last_ = false;
  bool finished_ = false;
  std::optional<std::string> failure_;
};

}  // namespace orv_kiv_sdk::reader
