#include "kivnativeclient_core/list_stream/paged_stream.h"

#include <fmt/format.h>

#include <utility>

namespace kivnativeclient_core::listing {

namespace asio = boost::asio;

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

KivResult<bool> PageProgress::peek() const {
  if (auto error = stored_error_.load()) return std::unexpected(*error);
  return !finished_.load(std::memory_order_acquire);
}

KivError PageProgress::empty_receive(std::string_view stream_name, bool queue_closed,
                                     std::size_t queued) {
  if (!queue_closed || queued > 0) {
    return KivError::client_error_from_string(
        fmt::format("{} batch request was cancelled", stream_name));
  }
  reached_end();
  return KivError::client_error("no next page error");
}

void PageProgress::store_error(const KivError& error) {
  stored_error_.store(std::make_shared<const KivError>(error));
}

KivError PagedStream::failure(std::string_view what) const {
  return KivError::client_error_from_string(fmt::format("{} {}", name_, what));
}

asio::awaitable<KivResult<PagedStream::Lease>> PagedStream::started() {
  {
    auto read = co_await lock_.read();
    if (!read) co_return std::unexpected(failure("batch request was cancelled"));
    if (has_background()) co_return Lease(std::move(*read));
  }
  if (is_closed()) co_return std::unexpected(failure("is closed"));
  auto write = co_await lock_.write();
  if (!write) co_return std::unexpected(failure("batch request was cancelled"));
  if (!has_background()) {
    if (is_closed()) co_return std::unexpected(failure("is closed"));
    start_background();
    std::lock_guard started(queue_mutex_);
    queue_started_ = true;
  }
  co_return Lease(std::move(*write));
}

asio::awaitable<void> PagedStream::close_paged() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) co_return;
  // First end the waits, so that a batch request holding the lock while it
  // waits for an item gets its answer and lets close in.
  stop_.cancel();
  bool started = false;
  {
    std::lock_guard lock(queue_mutex_);
    started = queue_started_;
  }
  if (started) stop_background();
  auto write = co_await lock_.write();
  if (!write || !has_background()) co_return;
  stop_background();
  // The producer sees the closed queue at its next send, after a request in
  // flight has its answer; a wait for a read-ahead permit was ended above.
  auto ending = background_ended();
  co_await std::move(ending);
}

asio::awaitable<KivResult<std::optional<std::string>>> PagedStream::position(PositionField field) {
  auto read = co_await lock_.read();
  if (!read || !has_background()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(load_position(field));
}

}  // namespace kivnativeclient_core::listing
