// What the listing streams are opened with: the client's runtime, backend,
// metrics sink and read-ahead opener, the listing options, and the recorded list
// requests their producers send.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivnativeclient_core/list_stream/read_ahead.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/runtime.h"

namespace kivnativeclient_core {

// The parts of a client that a listing stream and its producer use.
struct ListingClient {
  // Runs the blocking entries and the producer.
  std::shared_ptr<platform::async::Runtime> runtime;
  std::shared_ptr<UniClient> backend;
  // Receives the request metrics of every page; null records nothing.
  std::shared_ptr<MetricsSink> metrics;
  // Opens read streams ahead; null: a read-ahead limit asks for nothing.
  std::shared_ptr<ReadAheadOpener> read_ahead;
};

// The listing options of a list or list-version stream.
struct ListOptions {
  // Capacity of the page queue; 0 means 3, a negative count is refused.
  std::int64_t list_background_buffer_count = 0;
  // At least 1: a read stream is opened for each listed entry, and at most this
  // many of them are in their first background fetch at one time.
  std::int64_t read_ahead_limit = 0;
  // Only a positive size is used; anything else means the client's default.
  std::optional<std::int64_t> read_ahead_chunk_size;
  bool read_ahead_prefetch_mode = false;
  bool read_ahead_stream_flag = false;
};

namespace listing {

inline constexpr std::size_t kDefaultQueueCapacity = 3;

// The page-queue capacity of a buffer count: 3 for 0; a negative count fails
// with "listBackgroundBufferCount must be non-negative".
KivResult<std::size_t> queue_capacity(std::int64_t list_background_buffer_count);

// Refuses a client without runtime or backend, and a negative buffer count.
KivResult<void> check_open(const ListingClient& client, const ListOptions& options,
                           std::string_view stream_name);

// The read-ahead options with the chunk size kept only when positive.
ReadAheadOptions read_ahead_options(const ListOptions& options);

// Read-ahead for a producer: present when the limit is at least 1 and the client
// can open read streams; the limiter then holds `read_ahead_limit` permits.
std::optional<ReadAhead> make_read_ahead(const ListingClient& client, const ListOptions& options);

// One page of objects (the backend's list_objects with directory metadata),
// recorded under "list_objects".
boost::asio::awaitable<KivResult<UniListObjectsOutput>> list_objects(
    std::shared_ptr<UniClient> backend, std::shared_ptr<MetricsSink> metrics, std::string bucket,
    std::string prefix, std::string delimiter, std::string continuation_token,
    std::string start_after, std::int64_t max_keys);

// One page of versions, recorded under "list_versions".
boost::asio::awaitable<KivResult<UniListVersionsOutput>> list_versions(
    std::shared_ptr<UniClient> backend, std::shared_ptr<MetricsSink> metrics, std::string bucket,
    std::string prefix, std::string delimiter, std::string key_marker,
    std::string version_id_marker, std::int64_t max_keys);

// A random version-4 UUID in its 36-character hyphenated form.
std::string new_task_id();

// Whole milliseconds from `start` to now, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace listing
}  // namespace kivnativeclient_core
