/*
 * Wraps a byte stream for each direction and passes its chunks on one at a time. Each chunk is
 * paced by the limiter before it is summed and counted, and a stream that ends before its expected
 * length becomes an error.
 */
#include "kiv_sdk/transfer_body.h"

#include "kiv_sdk/body_source.h"
#include "platform/crc/crc64.h"

#include <fmt/format.h>

namespace kiv_sdk {
namespace {

boost::asio::awaitable<std::optional<std::string>> paced(const std::shared_ptr<RateLimiter>& limiter,
                                                         std::size_t size) {
  // Without a limiter, or for an empty chunk, there is no wait; a returned string is an error
  // message.
  if (!limiter || size == 0) co_return std::nullopt;
  auto waited = co_await pace(limiter, static_cast<std::int64_t>(size));
  if (!waited) co_return waited.error().format_message();
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ChunkOutcome> UploadBody::next() {
  // Once the length is reached the inner stream is not read again, so an expected length of 0
  // never reads it.
  if (expected_ && sent_ >= *expected_) co_return std::nullopt;
  if (!inner_) co_return std::nullopt;
  ChunkOutcome chunk = co_await inner_->next();
  if (!chunk) co_return chunk;
  if (!*chunk) {
    if (expected_ && sent_ < *expected_) {
      co_return std::unexpected(premature_end(*expected_, sent_));
    }
    co_return std::nullopt;
  }
  platform::bytes::Bytes bytes = std::move(**chunk);
  // With 10 bytes expected and 8 sent, a 5-byte chunk is cut to 2. The subtraction cannot wrap, as
  // the check at the top ensures sent_ is below the limit.
  if (expected_ && bytes.size() > *expected_ - sent_) bytes = bytes.slice(0, *expected_ - sent_);
  if (auto refused = co_await paced(limiter_, bytes.size())) co_return std::unexpected(*refused);
  if (crc_) *crc_ = platform::crc::crc64(bytes.view(), *crc_);
  sent_ += bytes.size();
  co_return bytes;
}

boost::asio::awaitable<ChunkOutcome> DownloadBody::next() {
  if (!inner_) co_return std::nullopt;
  ChunkOutcome chunk = co_await inner_->next();
  if (!chunk) co_return chunk;
  if (!*chunk) {
    // A body cut short must never pass for the whole object.
    if (expected_ && received_ < *expected_) {
      co_return std::unexpected(premature_end(*expected_, received_));
    }
    // Compared only at the end of the stream, when the sum covers every chunk.
    if (expected_crc64_ && *expected_crc64_ != crc64_) {
      co_return std::unexpected(fmt::format("expect crc64 {}, actual crc64 {}", *expected_crc64_, crc64_));
    }
    co_return std::nullopt;
  }
  if (auto refused = co_await paced(limiter_, (*chunk)->size())) co_return std::unexpected(*refused);
  if (expected_crc64_) crc64_ = platform::crc::crc64((*chunk)->view(), crc64_);
  received_ += (*chunk)->size();
  co_return chunk;
}

}  // namespace kiv_sdk
