// The background task of one fetcher: it fetches the fetcher's range from the
// block cache or with ranged reads, learns the object information when nobody
// knew it, and hands the bytes to the fetcher's channel as reserved chunks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kivnativeclient_core/read_stream/fetcher.h"
#include "kivnativeclient_core/read_stream/object_info.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "platform/async/runtime.h"
#include "platform/async/semaphore.h"
#include "platform/bytes/byte_stream.h"

namespace kivnativeclient_core::read_stream {

inline constexpr std::string_view kTarget = "kivnativeclient_core::read_stream";

struct FetchTaskInput {
  // A prefetch permit the opener holds; kept until the task ends.
  std::optional<platform::async::OwnedPermit> permit;
  std::optional<Sse> sse;
  FetcherParts parts;
  std::shared_ptr<KivClient> client;
  std::shared_ptr<MetricsSink> metrics;
  std::shared_ptr<ObjectInfoCell> info;
  std::shared_ptr<RequestCounters> requests;
  FetchResources resources;
  std::shared_ptr<std::atomic<bool>> shut_down;
  NotifyPtr cancel;
  std::int64_t start = 0;
  std::int64_t length = 0;
  std::int64_t request_size = 0;
  std::int64_t retry_count = 0;
  // Set for the fetcher that learns the object information: its own control.
  std::shared_ptr<FetchControl> publish_target;
  // Set by the task whenever it finds no quota room for a piece and waits for
  // some: the response body it reads sits unread meanwhile, by the client's own
  // doing, and may time out or be closed by the server in that time.
  bool waited_for_room = false;
};

// The shards beside the reader's that its read-ahead fetchers run on: one per
// range receiving at once (the current fetcher and the queued ones, three by
// default), so that each body gets a thread to itself (two bodies sharing one
// are each about a fifth slower, and the reader then waits on them). Spread
// over every shard, a stream's sockets would keep all the threads waking and
// sleeping in turn, which costs more CPU than the bytes.
// The lanes of a stream that receives `ranges` at once on this runtime (fewer
// on a small one; 0 on a single shard, where read-ahead is spread instead).
std::size_t read_ahead_lanes(const platform::async::Runtime& runtime, std::size_t ranges);

// Starts the task on the client's runtime where `placement` says; `lane`
// (below the stream's read_ahead_lanes) names the shard beside the reader's.
platform::async::JoinHandle<void> spawn_fetch_task(FetchTaskInput input, FetchPlacement placement,
                                                   std::size_t lane);

boost::asio::awaitable<void> run_fetch_task(FetchTaskInput input);

// The ranged path: one ranged read of the whole range, retried from the first
// byte not yet received after a broken body.
boost::asio::awaitable<void> fetch_range(FetchTaskInput& input);

// Learns the object information with a head request raced against the
// stream's cancellation and publishes it (or the failure, with an error chunk);
// true when it was published.
boost::asio::awaitable<bool> publish_from_head(FetchTaskInput& input);

// The next piece of a response body, raced against the stream's cancellation
// (none when that came first, logged); the wait is added to the request cost.
struct BodyItem {
  std::expected<std::optional<Bytes>, std::string> item;
  // Wall-clock milliseconds when the wait began, for the transfer metrics.
  std::int64_t wall_start = 0;
};
boost::asio::awaitable<std::optional<BodyItem>> next_body_item(FetchTaskInput& input,
                                                               platform::bytes::ByteStream& body);

// The cached-block path (the client has a block cache).
boost::asio::awaitable<void> fetch_cached_blocks(FetchTaskInput& input);

// The object size a response gives: the total of its Content-Range, or its
// content length when it has none.
KivResult<std::int64_t> object_size_from_response(std::string_view content_range,
                                                  std::int64_t content_length,
                                                  std::string_view bucket, std::string_view key);

// Cuts a fetched buffer into chunks of at most the request size, reserves quota
// for each and sends them; false when the delivery cannot go on. A chunk that
// `room` covers takes its bytes from it instead of reserving them anew. Sets
// `waited_for_room` when a chunk found no room at once.
boost::asio::awaitable<bool> deliver_chunks(Bytes buffer, FetchTaskInput& input,
                                            std::int64_t& offset, QuotaPermit* room = nullptr);

// Returns once this read-ahead fetcher may read its next body piece, with the
// room of one chunk reserved in the read-ahead half of the quota (taken only
// while no other piece waits for room). Returns at once, holding nothing, when
// there is no quota, the fetcher becomes the reader's, its channel closes or
// the stream shuts down. Sets `waited_for_room` when it had to wait.
boost::asio::awaitable<QuotaPermit> reserve_read_ahead_room(FetchTaskInput& input);

// The "elapsed whole milliseconds" of a request or a body wait.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);
std::int64_t wall_clock_ms();

}  // namespace kivnativeclient_core::read_stream
