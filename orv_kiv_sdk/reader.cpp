/*
 * Passes a body through from an inner stream while cutting, checksumming, pacing and reporting it.
 * Each call of next() hands out at most one piece: it polls the source only when rest_ is empty,
 * counts and digests the new chunk whole, then releases it from rest_ as the limiter admits it.
 * All progress lives in unsynchronized members, so one next() must complete before another starts.
 * The checksum leaves through the shared CrcCell, and events leave through the listener's channel.
 */
#include "orv_kiv_sdk/reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/async/time.h"

namespace orv_kiv_sdk::common {

TransferStatus new_transfer_status(TransferEventKind kind, std::int64_t retry_count) {
  return TransferStatus{.retry_count = retry_count, .kind = kind};
}

}  // namespace orv_kiv_sdk::common

namespace orv_kiv_sdk::reader {

namespace asio = boost::asio;
using platform::bytes::Bytes;

asio::awaitable<void> TransferEventChannel::send(TransferStatus status) const {
  auto sending = sender_.send(std::move(status));
  auto sent = co_await std::move(sending);
  (void)sent;  // a closed channel does not disturb the upload
}

// Two flags are needed: claimed_ picks the single writer, and ready_ tells readers that value_ is
// complete. With one flag, a reader could see the claim before the value was written.
bool CrcCell::publish(std::uint64_t value) {
  bool expected = false;
  if (!claimed_.compare_exchange_strong(expected, true)) return false;
  value_ = value;
  ready_.store(true, std::memory_order_release);
  return true;
}

std::optional<std::uint64_t> CrcCell::value() const {
  // The acquire load pairs with the release store in publish, so value_ is read only after its
  // write is visible. A claimed but unfinished cell still reads as empty.
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  return value_;
}

RequestBodyReader::RequestBodyReader(std::unique_ptr<platform::bytes::ByteStream> inner,
                                     ReaderOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
  // Continuing from the earlier range's CRC equals combining the two CRCs.
  if (options_.crc_cell) digest_.emplace(options_.initial_crc.value_or(0));
  // Null when there is no listener or it is of another type; report() then does nothing.
  events_ = std::dynamic_pointer_cast<const TransferEventChannel>(options_.transfer_listener);
}

asio::awaitable<void> RequestBodyReader::report(TransferEventKind kind,
                                                std::int64_t rw_once_bytes) {
  if (!events_) co_return;
  TransferStatus status = common::new_transfer_status(kind, options_.retry_count);
  status.operation = options_.operation;
  status.bucket = options_.bucket;
  status.key = options_.key;
  // bytes_read_ counts a chunk as soon as it is polled, so the part still held back is subtracted.
  // With a 10-byte chunk and a first piece of 4, rest_ holds 6 and consumed is 4.
  const std::uint64_t held = rest_ ? rest_->size() : 0;
  status.consumed_bytes = static_cast<std::int64_t>(bytes_read_ - held);
  if (options_.content_length)
    status.total_bytes = static_cast<std::int64_t>(*options_.content_length);
  status.rw_once_bytes = rw_once_bytes;
  auto sending = events_->send(std::move(status));
  co_await std::move(sending);
}

asio::awaitable<void> RequestBodyReader::report_succeeded() {
  if (succeeded_reported_) co_return;
  // Set before the await, because next() can come here with the last piece and again on each later
  // call.
  succeeded_reported_ = true;
  co_await report(TransferEventKind::Succeeded, -1);
}

RequestBodyReader::Outcome RequestBodyReader::fail(std::string message) {
  // Kept so that later calls of next() repeat the same error without polling the source again.
  failure_ = message;
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> RequestBodyReader::finish_crc64() {
  if (!digest_) return {};
  const std::uint64_t final_crc = digest_->value();
  // The computed CRC is published before the comparison, so after a mismatch the cell holds the
  // actual value. When the cell was already filled, no comparison takes place.
  if (!options_.crc_cell->publish(final_crc)) return {};
  if (options_.expected_crc && *options_.expected_crc != final_crc)
    return std::unexpected(
        fmt::format("expect crc64 {}, actual crc64 {}", *options_.expected_crc, final_crc));
  return {};
}

asio::awaitable<std::expected<void, std::string>> RequestBodyReader::acquire(std::uint64_t n) {
  if (!options_.rate_limiter) co_return std::expected<void, std::string>{};
  int tries = 0;
  for (;;) {
    const RateGrant grant = options_.rate_limiter->try_acquire(static_cast<std::int64_t>(n));
    if (grant.acquired()) co_return std::expected<void, std::string>{};
    // Thirty refusals are each followed by a sleep; the 31st fails the stream.
    if (++tries > kMaxAcquireTries)
      co_return std::unexpected(std::string("exceeded max acquire times"));
    co_await platform::async::sleep(*grant.retry_after);
  }
}

asio::awaitable<RequestBodyReader::Outcome> RequestBodyReader::next() {
  if (failure_) co_return std::unexpected(*failure_);
  if (!started_reported_) {
    started_reported_ = true;
    co_await report(TransferEventKind::Started, -1);
  }
  if (!rest_ && finished_) {
    co_await report_succeeded();
    co_return std::optional<Bytes>{};
  }

  if (!rest_) {
    auto polled = co_await inner_->next();
    if (!polled) {
      co_await report(TransferEventKind::Failed, -1);
      co_return fail(std::move(polled.error()));
    }
    if (!*polled) {
      if (options_.content_length && bytes_read_ < *options_.content_length) {
        co_await report(TransferEventKind::Failed, -1);
        co_return fail(fmt::format("premature end, expected {}, actual {}",
                                   *options_.content_length, bytes_read_));
      }
      finished_ = true;
      // Reached when the source itself ends. Without a declared length, all data has been handed
      // out by now, so a mismatch can only replace the end marker.
      auto checked = finish_crc64();
      if (!checked) co_return fail(std::move(checked.error()));
      co_await report_succeeded();
      co_return std::optional<Bytes>{};
    }
    Bytes chunk = std::move(**polled);
    // An empty chunk is passed on without tokens, count or event. It does not mean the end, which
    // is an empty optional.
    if (chunk.size() == 0) co_return std::optional<Bytes>{std::move(chunk)};
    bool last = false;
    if (options_.content_length) {
      // Cannot wrap below zero, since each chunk is cut to the room left. A chunk that fills the
      // room exactly also counts as last, so the source is not polled again.
      const std::uint64_t room = *options_.content_length - bytes_read_;
      // The excess of an over-long body is never read.
      if (chunk.size() >= room) {
        chunk = chunk.slice(0, room);
        last = true;
      }
    }
    bytes_read_ += chunk.size();
    if (digest_) digest_->update(std::span<const std::uint8_t>(chunk.data(), chunk.size()));
    if (last) {
      finished_ = true;
      // Checked before the last chunk is stored in rest_, so on a mismatch the caller gets the
      // error in place of that chunk.
      auto checked = finish_crc64();
      if (!checked) co_return fail(std::move(checked.error()));
    }
    rest_ = std::move(chunk);
    rest_is_last_ = last;
  }

  // A chunk larger than the limiter's capacity goes out in pieces it can grant.
  Bytes piece = *rest_;
  if (options_.rate_limiter) {
    // The floor of 1 matters for a capacity of 0: an empty piece would never shrink rest_.
    const auto capacity =
        static_cast<std::uint64_t>(std::max<std::int64_t>(options_.rate_limiter->capacity(), 1));
    if (piece.size() > capacity) piece = rest_->slice(0, capacity);
    auto admitted = co_await acquire(piece.size());
    if (!admitted) {
      co_await report(TransferEventKind::Failed, -1);
      co_return fail(std::move(admitted.error()));
    }
  }
  // rest_ is updated before the event is sent, so that the consumed count includes this piece.
  if (piece.size() == rest_->size()) {
    rest_.reset();
  } else {
    rest_ = rest_->slice_from(piece.size());
  }
  co_await report(TransferEventKind::DataTransferred, static_cast<std::int64_t>(piece.size()));
  // Success goes out with the last piece, so a caller that stops at the declared length without
  // polling for the end still triggers it.
  if (!rest_ && rest_is_last_) co_await report_succeeded();
  co_return std::optional<Bytes>{std::move(piece)};
}

}  // namespace orv_kiv_sdk::reader
