// RequestBodyReader: the byte stream that carries an upload or a downloaded
// object body through the SDK, cutting it at its declared length, failing a
// short one, pacing it through the rate limiter, computing its CRC-64 and
// reporting its progress as transfer events.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/rate_limiter.h"
#include "platform/async/channel.h"
#include "platform/bytes/byte_stream.h"
#include "platform/crc/crc64.h"

namespace orv_kiv_sdk {

enum class TransferEventKind : std::uint8_t {
  Started = 0,
  DataTransferred = 1,
  Succeeded = 2,
  Failed = 3,
};

// One transfer event of a request body.
struct TransferStatus {
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t consumed_bytes = -1;  // handed on so far
  std::int64_t total_bytes = -1;     // the declared length, -1 when unknown
  std::int64_t rw_once_bytes = -1;   // the size of the chunk reported, -1 when none
  std::int64_t retry_count = 0;      // the attempt index
  TransferEventKind kind = TransferEventKind::Started;

  bool operator==(const TransferStatus&) const = default;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::common {

// Empty texts and -1 in the three counters; the reader fills in the rest.
TransferStatus new_transfer_status(TransferEventKind kind, std::int64_t retry_count);

}  // namespace orv_kiv_sdk::common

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

// The transfer listener an input carries: one sending end of a channel of
// events. Copies of the listener share it; when the last copy goes, the
// channel closes once the last of its other senders is gone too.
class TransferEventChannel final : public TransferEventSender {
 public:
  explicit TransferEventChannel(platform::async::Sender<TransferStatus> sender)
      : sender_(std::move(sender)) {}

  // Waits while the channel is full; a closed channel drops the event.
  boost::asio::awaitable<void> send(TransferStatus status) const;

 private:
  platform::async::Sender<TransferStatus> sender_;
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
  // Present (a TransferEventChannel): the reader reports started, every chunk
  // handed on, succeeded or failed, with the request's names and attempt.
  TransferListener transfer_listener;
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t retry_count = 0;
};

// Consecutive refused token requests after which a chunk fails the stream.
inline constexpr int kMaxAcquireTries = 30;

class RequestBodyReader final : public platform::bytes::ByteStream {
 public:
  RequestBodyReader(std::unique_ptr<platform::bytes::ByteStream> inner, ReaderOptions options);

  // Errors: the inner stream's own, "premature end, expected {}, actual {}",
  // "exceeded max acquire times", "expect crc64 {}, actual crc64 {}". Each
  // but the CRC-64 mismatch is reported as a failed transfer first.
  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override;

  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  using Outcome = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

  boost::asio::awaitable<std::expected<void, std::string>> acquire(std::uint64_t n);
  std::expected<void, std::string> finish_crc64();
  Outcome fail(std::string message);
  // Delivers one event (none without a listener), waiting while the channel is full.
  boost::asio::awaitable<void> report(TransferEventKind kind, std::int64_t rw_once_bytes);
  boost::asio::awaitable<void> report_succeeded();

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
  std::shared_ptr<const TransferEventChannel> events_;
  bool started_reported_ = false;
  bool succeeded_reported_ = false;
};

}  // namespace orv_kiv_sdk::reader
