// ReadStream: one open reader of one object (or of one part of an upload in
// progress). Reads at offsets the caller names are served by a chain of
// fetchers that fetch ahead of the reader; sequential reads grow the prefetch
// window and start read-ahead, short jumps are served from what is already
// fetched, and a whole-object read in order is checked against its CRC-64.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "kivnativeclient_core/common/buffer_pool.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/read_stream/chunk.h"
#include "kivnativeclient_core/read_stream/chunk_handoff.h"
#include "kivnativeclient_core/read_stream/fetcher.h"
#include "kivnativeclient_core/read_stream/object_info.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/mutex.h"
#include "platform/async/semaphore.h"

namespace kivnativeclient_core {
class KivClient;
class BlockCache;
struct SharedPrefetch;
}  // namespace kivnativeclient_core

namespace kivnativeclient_core::read_stream {

using orv_kiv_sdk::KivResult;

// What every fetch task of a stream receives from the client unchanged.
struct FetchResources {
  // Absent: fetches take the ranged path.
  std::shared_ptr<BlockCache> block_cache;
  // Its quota accounts the bytes of fetched chunks.
  std::shared_ptr<BufferPool> buffer_pool;
};

struct ReadStreamOptions {
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;
  std::optional<std::uint32_t> crc32c;
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<UploadedPart> uploaded_part;
  std::optional<Sse> sse;
  FetchResources fetch_resources;
  // 0 or less: 8 MiB.
  std::int64_t max_window = 0;
  // 0 or less: 3.
  std::int64_t max_queued_fetchers = 0;
  std::int64_t read_stream_retry_count = 0;
  bool crc_check = false;
  bool start_at_max_window = false;
  bool keep_history = false;
};

// The prefetch parameters, fixed when the stream is built.
struct PrefetchParams {
  static constexpr std::int64_t kInitialWindow = 1 << 20;
  static constexpr std::int64_t kGrowth = 8;
  static constexpr std::int64_t kSeekReach = 16 << 20;
  static constexpr std::int64_t kExtraLimit = 20;
  std::int64_t max_window = 8 << 20;
  std::int64_t max_queued = 3;
  bool start_at_max_window = false;
  std::int64_t starting_window() const { return start_at_max_window ? max_window : kInitialWindow; }
};

// The mutable fetch state; only reads, the opening and the shutdown touch it,
// under the stream's asynchronous mutex.
struct FetchState {
  static constexpr std::int64_t kFirstRequestSize = 128 << 10;
  static constexpr std::int64_t kMaxRequestSize = 1 << 20;
  std::unique_ptr<ObjectFetcher> current;
  std::deque<std::unique_ptr<ObjectFetcher>> queue;
  std::shared_ptr<std::atomic<std::int64_t>> extra_count =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<SharedPrefetch> shared_slots;
  std::int64_t request_size = kFirstRequestSize;
  // Counts the read-ahead fetchers started beside the reader: where a lane
  // search starts, so that lanes equally free take turns.
  std::size_t read_ahead_started = 0;
  std::int64_t position = 0;
  std::int64_t window = 0;
  std::int64_t base = 0;
  ChunkHistory history;
  std::int64_t sequential = 0;
  // Where the reader's run in order began (the last reset): how far it has
  // streamed is the position less this.
  std::int64_t run_start = 0;
  std::uint64_t running_crc = 0;
  bool keep_history = false;
  bool crc_allowed = false;
  bool crc_active = false;
};

// Where a fetch task runs. The fetcher a reader takes its chunks from next runs
// on the reader's shard, so its chunks reach the reader without a thread hop
// each; a reader's read-ahead fetchers run on the few shards after the
// reader's, each on the one carrying fewest of the stream's bodies, to fetch in
// parallel while waking few threads; streams opened for
// others to read later are spread over all the shards.
enum class FetchPlacement { reader_shard, beside_reader, spread };

// Counters of the backend requests made for a stream.
struct RequestCounters {
  std::atomic<std::uint32_t> count{0};
  std::atomic<std::uint64_t> cost_ms{0};
};

}  // namespace kivnativeclient_core::read_stream

namespace kivnativeclient_core {

class ReadStream : public std::enable_shared_from_this<ReadStream> {
  struct Passkey {};

 public:
  using Bytes = platform::bytes::Bytes;
  using ChunkList = read_stream::ChunkList;
  using FetchState = read_stream::FetchState;
  using ObjectFetcher = read_stream::ObjectFetcher;
  using ObjectInfo = read_stream::ObjectInfo;
  using ObjectInfoCell = read_stream::ObjectInfoCell;
  using ReadStreamOptions = read_stream::ReadStreamOptions;
  using PrefetchParams = read_stream::PrefetchParams;
  using FetchResources = read_stream::FetchResources;
  using RequestCounters = read_stream::RequestCounters;
  // Builds the stream; no request is made and no fetcher exists yet.
  static std::shared_ptr<ReadStream> create(std::shared_ptr<KivClient> client,
                                            ReadStreamOptions options);
  ReadStream(Passkey, std::shared_ptr<KivClient> client, ReadStreamOptions options);
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // --- Blocking operations (from threads outside the client's runtime).
  // Up to `length` bytes at `offset`; none at or past the end. With
  // `first_chunk_only` it returns after the first chunk it takes.
  KivResult<std::optional<Bytes>> read(std::int64_t offset, std::int64_t length,
                                       bool first_chunk_only);
  // The same read with its bytes handed to `sink` in order, unjoined, on the
  // calling thread while the read goes on; false where read gives none. On an
  // error `sink` may have had some of the bytes.
  KivResult<bool> read_into(std::int64_t offset, std::int64_t length, bool first_chunk_only,
                            const read_stream::ChunkSink& sink);
  void close();
  // Shuts the stream down without marking it closed.
  void abort();
  // Wait for the object information (see the status entry: ask only when the size is known).
  std::uint64_t crc64();
  std::optional<std::uint32_t> crc32c();
  // --- Non-waiting status.
  std::optional<std::string> etag() const;
  std::optional<std::int64_t> size() const;
  bool is_closed() const { return closed_->load(); }

  // --- Asynchronous bodies.
  static boost::asio::awaitable<KivResult<std::optional<Bytes>>> read_async(
      std::shared_ptr<ReadStream> self, std::int64_t offset, std::int64_t length,
      bool first_chunk_only);
  static boost::asio::awaitable<KivResult<std::optional<ChunkList>>> read_chunks_async(
      std::shared_ptr<ReadStream> self, std::int64_t offset, std::int64_t length,
      bool first_chunk_only);
  static boost::asio::awaitable<void> close_async(std::shared_ptr<ReadStream> self);
  // The stream shutdown of close, abort and the client's destroy (once).
  static boost::asio::awaitable<void> shut_down_async(std::shared_ptr<ReadStream> self);
  // Gives the stream its first fetcher and starts its task, which keeps
  // `permit` until it ends; the permit goes back at once when the stream is
  // already open or nothing is left to fetch.
  static boost::asio::awaitable<void> open_async(
      std::shared_ptr<ReadStream> self, std::optional<platform::async::OwnedPermit> permit,
      read_stream::FetchPlacement placement = read_stream::FetchPlacement::reader_shard);

  const std::string& id() const { return id_; }
  const ObjectInfoCell& info() const { return *info_; }
  const RequestCounters& requests() const { return *requests_; }
  const PrefetchParams& params() const { return params_; }

  // For tests: a look at the fetch state while no read runs.
  template <class F>
  auto inspect(F&& f) {
    auto guard = mutex_.try_lock();
    return f(guard ? &state_ : nullptr);
  }

 private:
  enum class SeekResult { Served, ServedShort, NotServed };

  // With `handoff`, the chunks of a read that collects several go there as they
  // are taken instead of into the list (which then carries only the total).
  boost::asio::awaitable<KivResult<std::optional<ChunkList>>> fetch_read(
      std::int64_t offset, std::int64_t length, bool first_chunk_only,
      read_stream::ChunkHandoff* handoff = nullptr);
  static boost::asio::awaitable<KivResult<std::optional<ChunkList>>> read_handing_off(
      std::shared_ptr<ReadStream> self, std::int64_t offset, std::int64_t length,
      bool first_chunk_only, read_stream::ChunkHandoff::EndGuard guard);
  // Waits for the object information; when nobody is fetching it, starts the
  // fetcher that learns it. Errors: the stored failure, or a shut-down stream.
  boost::asio::awaitable<KivResult<ObjectInfo>> object_info_for_read(std::int64_t offset);
  boost::asio::awaitable<KivResult<SeekResult>> seek(std::int64_t target);
  boost::asio::awaitable<KivResult<SeekResult>> seek_backward(std::int64_t target);
  boost::asio::awaitable<KivResult<SeekResult>> seek_forward(std::int64_t target);
  boost::asio::awaitable<void> advance();
  boost::asio::awaitable<void> reset(std::int64_t offset);
  boost::asio::awaitable<KivResult<void>> verify_crc64(std::int64_t size, std::uint64_t expected,
                                                       std::int64_t offset);
  // Folds a finished fetcher's CRC-64 into the running one; a failed fetcher
  // (length -1) ends the whole-object check for this pass.
  void fold(ObjectFetcher& fetcher, std::int64_t length);
  // A fetcher over [base, base + len) with its task started; base and window move on.
  std::unique_ptr<ObjectFetcher> start_fetcher(std::optional<platform::async::OwnedPermit> permit,
                                               read_stream::FetchPlacement placement);
  // The next fetcher after base, none when base has reached the known size.
  std::unique_ptr<ObjectFetcher> start_next(read_stream::FetchPlacement placement);
  void make_current(std::unique_ptr<ObjectFetcher> fetcher);
  // The queue's head, else a new fetcher after base, becomes current.
  void make_successor_current();
  // Whether the buffer quota has room for one more read-ahead fetcher's first chunk.
  bool read_ahead_has_room() const;
  // Whether the queue limit lets one more read-ahead fetcher start (an extra
  // slot aside).
  bool has_read_ahead_place() const;
  // The lane beside the reader with the fewest of this stream's ranges still
  // receiving on it.
  std::size_t pick_lane();
  void activate(ObjectFetcher& fetcher);
  std::optional<std::int64_t> known_size() const;

  const std::string id_;
  const std::optional<Sse> sse_;
  const PrefetchParams params_;
  const std::shared_ptr<KivClient> client_;
  const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> shut_down_ = std::make_shared<std::atomic<bool>>(false);
  const read_stream::NotifyPtr cancel_ = std::make_shared<platform::async::Notify>();
  const std::shared_ptr<ObjectInfoCell> info_;
  const FetchResources fetch_resources_;
  const std::shared_ptr<RequestCounters> requests_ = std::make_shared<RequestCounters>();
  const std::shared_ptr<MetricsSink> metrics_;
  const std::int64_t retry_count_;
  platform::async::AsyncMutex mutex_;
  FetchState state_;
};

}  // namespace kivnativeclient_core
