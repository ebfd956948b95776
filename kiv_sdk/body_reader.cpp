/*
 * Pulls an HTTP response body chunk by chunk, counting bytes against the announced length, and
 * gathers a whole body in memory under a cap. read_response_body drives a ResponseBodyReader in a
 * loop until it yields none, an error or too many bytes. The running count and the end flag live
 * in the reader, so one reader serves one body.
 */
#include "kiv_sdk/body_reader.h"

#include <fmt/format.h>

namespace kiv_sdk::internal {

boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>>
ResponseBodyReader::next() {
  if (ended_) co_return std::optional<platform::bytes::Bytes>();
  // Starts as a successful "no chunk", so a null body_ acts like an empty stream: fine with no
  // announced length or 0, a premature end with 10.
  std::expected<std::optional<platform::bytes::Bytes>, std::string> chunk{std::nullopt};
  if (body_) chunk = co_await body_->next();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  if (*chunk) {
    received_ += (*chunk)->size();
    // Reaching the length ends the reader without another pull: with 10 announced and chunks of 6
    // and 4, the third call returns none and leaves body_ alone.
    if (expected_ && received_ == *expected_) ended_ = true;
    co_return std::move(*chunk);
  }
  if (expected_ && received_ < *expected_) {
    co_return std::unexpected(
        fmt::format("premature end, expected {}, actual {}", *expected_, received_));
  }
  ended_ = true;
  co_return std::optional<platform::bytes::Bytes>();
}

boost::asio::awaitable<KivResult<std::string>> read_response_body(platform::http::Response response,
                                                                  std::uint64_t limit) {
  const auto too_large = [limit] {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("response body exceeds {} bytes", limit)));
  };
  if (response.content_length && *response.content_length > limit) co_return too_large();
  std::string buffer;
  // The announced length was checked against limit above, so a header cannot make this reserve
  // more than the cap.
  buffer.reserve(response.content_length ? static_cast<std::size_t>(*response.content_length) : 8192);
  // The reader only borrows the body; response is held in this coroutine's frame and outlives it.
  ResponseBodyReader reader(response.body.get(), response.content_length);
  while (true) {
    auto chunk = co_await reader.next();
    if (!chunk) {
      co_return std::unexpected(KivError::client_error_with_cause(
          "stream read error", orv_kiv_sdk::KivErrorCauseKind::IoError, std::move(chunk.error())));
    }
    if (!*chunk) co_return buffer;
    // Checked before the append, so buffer never grows past limit even when no length was
    // announced.
    if (buffer.size() + (*chunk)->size() > limit) co_return too_large();
    buffer.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
}

}  // namespace kiv_sdk::internal
