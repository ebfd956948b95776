/*
 * Supplies the listing producers with checked options and with single-page requests. check_open
 * turns away an unusable client or buffer count, and make_read_ahead builds the read-ahead
 * settings with their limiter. list_objects and list_versions each ask the backend for one page,
 * report the outcome to the metrics sink when there is one, and return the answer unchanged.
 * Nothing here keeps state between calls, so going on from one page to the next is the caller's
 * task.
 */
#include "kivnativeclient_core/list_stream/listing_client.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/metrics/record.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::listing {

namespace asio = boost::asio;

KivResult<std::size_t> queue_capacity(std::int64_t list_background_buffer_count) {
  if (list_background_buffer_count < 0) {
    return orv_kiv_sdk::fail("listBackgroundBufferCount must be non-negative");
  }
  if (list_background_buffer_count == 0) return kDefaultQueueCapacity;
  // The refusal above must come first: -1 cast to std::size_t would become the largest capacity
  // there is.
  return static_cast<std::size_t>(list_background_buffer_count);
}

KivResult<void> check_open(const ListingClient& client, const ListOptions& options,
                           std::string_view stream_name) {
  if (!client.runtime || !client.backend) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("{} needs the client's runtime and backend", stream_name)));
  }
  // Only the refusal matters here; the capacity is dropped, and a caller that needs the number
  // asks queue_capacity again.
  auto capacity = queue_capacity(options.list_background_buffer_count);
  if (!capacity) return std::unexpected(std::move(capacity.error()));
  return {};
}

ReadAheadOptions read_ahead_options(const ListOptions& options) {
  ReadAheadOptions out{.prefetch_mode = options.read_ahead_prefetch_mode,
                       .stream_flag = options.read_ahead_stream_flag};
  if (options.read_ahead_chunk_size && *options.read_ahead_chunk_size > 0) {
    out.chunk_size = options.read_ahead_chunk_size;
  }
  return out;
}

std::optional<ReadAhead> make_read_ahead(const ListingClient& client, const ListOptions& options) {
  if (options.read_ahead_limit < 1 || !client.read_ahead) return std::nullopt;
  // The limit is at least 1 here, so the cast cannot wrap. Each call makes a new semaphore, so two
  // results do not share permits.
  return ReadAhead{
      .opener = client.read_ahead,
      .limiter = common::new_semaphore(static_cast<std::size_t>(options.read_ahead_limit)),
      .options = read_ahead_options(options)};
}

asio::awaitable<KivResult<UniListObjectsOutput>> list_objects(
    std::shared_ptr<UniClient> backend, std::shared_ptr<MetricsSink> metrics, std::string bucket,
    std::string prefix, std::string delimiter, std::string continuation_token,
    std::string start_after, std::int64_t max_keys) {
  const std::int64_t start = platform::time::now_unix_ms();
  // bucket is not moved, unlike the other texts, because the metrics record below still names it.
  auto request = backend->list_objects(bucket, std::move(prefix), max_keys, std::move(delimiter),
                                       std::move(continuation_token), std::move(start_after), true);
  auto result = co_await std::move(request);
  if (metrics) {
    // Failures are recorded as well as pages, and the answer is held back until the recording has
    // finished.
    const auto outcome = metrics::outcome_of(result);
    auto recording =
        metrics::record_request(*metrics, "list_objects", bucket, start, std::nullopt, outcome);
    co_await std::move(recording);
  }
  co_return result;
}

asio::awaitable<KivResult<UniListVersionsOutput>> list_versions(
    std::shared_ptr<UniClient> backend, std::shared_ptr<MetricsSink> metrics, std::string bucket,
    std::string prefix, std::string delimiter, std::string key_marker,
    std::string version_id_marker, std::int64_t max_keys) {
  const std::int64_t start = platform::time::now_unix_ms();
  auto request = backend->list_versions(bucket, std::move(prefix), max_keys, std::move(delimiter),
                                        std::move(key_marker), std::move(version_id_marker));
  auto result = co_await std::move(request);
  if (metrics) {
    const auto outcome = metrics::outcome_of(result);
    auto recording =
        metrics::record_request(*metrics, "list_versions", bucket, start, std::nullopt, outcome);
    co_await std::move(recording);
  }
  co_return result;
}

std::string new_task_id() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A start that is not in the past gives 0, as a negative count would wrap to a huge unsigned
  // number. An elapsed 2.9 ms gives 2.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace kivnativeclient_core::listing
