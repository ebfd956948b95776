// The read stream object: construction, the blocking entries, status, opening,
// shutdown and what dropping a stream does.
#include "kivnativeclient_core/read_stream/stream.h"

#include <limits>
#include <random>
#include <vector>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/fetch_task.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace {

using read_stream::kTarget;

std::string uuid_v4() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = (random() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  const std::uint64_t low = (random() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                     high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
}

read_stream::ReadStreamOptions normalised(read_stream::ReadStreamOptions options) {
  if (options.max_window <= 0) options.max_window = 8 << 20;
  if (options.max_queued_fetchers <= 0) options.max_queued_fetchers = 3;
  return options;
}

std::optional<read_stream::ObjectInfo> initial_info(const read_stream::ReadStreamOptions& o) {
  if (!o.etag || !o.size) return std::nullopt;
  return read_stream::ObjectInfo{.etag = *o.etag,
                                 .error = std::nullopt,
                                 .crc32c = o.crc32c,
                                 .size = *o.size,
                                 .crc64 = o.crc64.value_or(0)};
}

bool set_once(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

}  // namespace

std::shared_ptr<ReadStream> ReadStream::create(std::shared_ptr<KivClient> client,
                                               ReadStreamOptions options) {
  return std::make_shared<ReadStream>(Passkey{}, std::move(client), normalised(std::move(options)));
}

ReadStream::ReadStream(Passkey, std::shared_ptr<KivClient> client, ReadStreamOptions options)
    : id_(uuid_v4()),
      sse_(options.sse),
      params_{.max_window = options.max_window,
              .max_queued = options.max_queued_fetchers,
              .start_at_max_window = options.start_at_max_window},
      client_(std::move(client)),
      info_(std::make_shared<ObjectInfoCell>(options.bucket, options.key, options.uploaded_part,
                                             options.version_id, initial_info(options))),
      fetch_resources_(options.fetch_resources),
      metrics_(client_->metrics()),
      retry_count_(options.read_stream_retry_count) {
  state_.shared_slots = client_->shared_prefetch();
  state_.window = params_.starting_window();
  state_.keep_history = options.keep_history;
  state_.crc_allowed = options.crc_check;
  state_.crc_active = options.crc_check;
}

ReadStream::~ReadStream() {
  // The fetchers in the state close their channels as they go; the tasks see
  // the shutdown and end on their own.
  if (set_once(*shut_down_)) cancel_->notify_waiters();
  platform::log::info(common::audit_target_name(),
                      "[read_stream] read stream dropped, bucket: {}, key: {}, request count: {}, "
                      "request_cost: {} ms, id: {}",
                      info_->bucket(), info_->key(), requests_->count.load(),
                      requests_->cost_ms.load(), id_);
}

KivResult<std::optional<platform::bytes::Bytes>> ReadStream::read(std::int64_t offset,
                                                                  std::int64_t length,
                                                                  bool first_chunk_only) {
  return client_->run_blocking(read_async(shared_from_this(), offset, length, first_chunk_only));
}

KivResult<bool> ReadStream::read_into(std::int64_t offset, std::int64_t length,
                                      bool first_chunk_only, const read_stream::ChunkSink& sink) {
  auto handoff = std::make_shared<read_stream::ChunkHandoff>();
  bool handed = false;
  auto chunks = client_->run_blocking_with(
      read_handing_off(shared_from_this(), offset, length, first_chunk_only, handoff), [&] {
        while (auto chunk = handoff->pop()) {
          sink(chunk->data()->span());
          handed = true;
        }
      });
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  if (!*chunks) return handed;
  return read_stream::visit_chunks(**chunks, sink) || handed;
}

void ReadStream::close() {
  (void)client_->runtime()->try_block_on(close_async(shared_from_this()));
}

void ReadStream::abort() {
  (void)client_->runtime()->try_block_on(shut_down_async(shared_from_this()));
}

namespace {
boost::asio::awaitable<read_stream::ObjectInfo> wait_info(
    std::shared_ptr<read_stream::ObjectInfoCell> cell) {
  co_return co_await cell->wait();
}
}  // namespace

std::uint64_t ReadStream::crc64() {
  auto info = client_->runtime()->try_block_on(wait_info(info_));
  return info ? info->crc64 : 0;
}

std::optional<std::uint32_t> ReadStream::crc32c() {
  auto info = client_->runtime()->try_block_on(wait_info(info_));
  return info ? info->crc32c : std::nullopt;
}

std::optional<std::string> ReadStream::etag() const {
  auto info = info_->get();
  if (!info) return std::nullopt;
  return std::move(info->etag);
}

std::optional<std::int64_t> ReadStream::size() const { return known_size(); }

std::optional<std::int64_t> ReadStream::known_size() const {
  auto info = info_->get();
  if (!info) return std::nullopt;
  return info->size;
}

boost::asio::awaitable<KivResult<std::optional<platform::bytes::Bytes>>> ReadStream::read_async(
    std::shared_ptr<ReadStream> self, std::int64_t offset, std::int64_t length,
    bool first_chunk_only) {
  auto chunks = co_await self->fetch_read(offset, length, first_chunk_only);
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  if (!*chunks) co_return std::optional<Bytes>{};
  co_return read_stream::drain_chunks(**chunks);
}

boost::asio::awaitable<KivResult<std::optional<read_stream::ChunkList>>>
ReadStream::read_chunks_async(std::shared_ptr<ReadStream> self, std::int64_t offset,
                              std::int64_t length, bool first_chunk_only) {
  co_return co_await self->fetch_read(offset, length, first_chunk_only);
}

boost::asio::awaitable<KivResult<std::optional<read_stream::ChunkList>>>
ReadStream::read_handing_off(std::shared_ptr<ReadStream> self, std::int64_t offset,
                             std::int64_t length, bool first_chunk_only,
                             read_stream::ChunkHandoff::EndGuard guard) {
  co_return co_await self->fetch_read(offset, length, first_chunk_only, guard.handoff.get());
}

boost::asio::awaitable<void> ReadStream::close_async(std::shared_ptr<ReadStream> self) {
  if (!set_once(*self->closed_)) co_return;
  co_await shut_down_async(self);
}

boost::asio::awaitable<void> ReadStream::shut_down_async(std::shared_ptr<ReadStream> self) {
  if (!set_once(*self->shut_down_)) co_return;
  // Woken before the lock is asked for, so tasks blocked on budget or quota end
  // even while a read holds the state.
  self->cancel_->notify_waiters();
  auto guard = co_await self->mutex_.lock();
  if (!guard) co_return;
  co_await self->reset(0);
}

boost::asio::awaitable<void> ReadStream::open_async(
    std::shared_ptr<ReadStream> self, std::optional<platform::async::OwnedPermit> permit,
    read_stream::FetchPlacement placement) {
  auto guard = co_await self->mutex_.lock();
  if (!guard) co_return;
  auto& state = self->state_;
  if (state.current || !state.queue.empty()) co_return;
  if (auto size = self->known_size(); size && state.base >= *size) co_return;
  auto fetcher = self->start_fetcher(std::move(permit), placement);
  self->make_current(std::move(fetcher));
}

std::unique_ptr<read_stream::ObjectFetcher> ReadStream::start_fetcher(
    std::optional<platform::async::OwnedPermit> permit, read_stream::FetchPlacement placement) {
  auto& state = state_;
  const auto size = known_size();
  // Offsets come from the caller and may sit near the top of the 64-bit range:
  // a fetch never reaches past it.
  std::int64_t len = std::min(state.window, std::numeric_limits<std::int64_t>::max() - state.base);
  if (size) len = std::min(len, *size - state.base);
  auto control = std::make_shared<read_stream::FetchControl>(size ? std::optional<std::int64_t>(len)
                                                                  : std::nullopt);
  read_stream::FetcherParts parts{
      .control = control,
      .fetched = std::make_shared<std::atomic<std::int64_t>>(0),
      .budget = std::make_shared<read_stream::ByteBudget>(cancel_),
      .notify = std::make_shared<platform::async::Notify>(),
      .active = std::make_shared<std::atomic<bool>>(false),
      .crc_cell = state.crc_active ? std::make_shared<std::atomic<std::uint64_t>>(0) : nullptr};
  auto fetcher = std::make_unique<ObjectFetcher>(parts, state.base, state.request_size);
  read_stream::FetchTaskInput input{.permit = std::move(permit),
                                    .sse = sse_,
                                    .parts = parts,
                                    .client = client_,
                                    .metrics = metrics_,
                                    .info = info_,
                                    .requests = requests_,
                                    .resources = fetch_resources_,
                                    .shut_down = shut_down_,
                                    .cancel = cancel_,
                                    .start = state.base,
                                    .length = len,
                                    .request_size = state.request_size,
                                    .retry_count = retry_count_,
                                    .publish_target = size ? nullptr : control};
  std::size_t lane = 0;
  if (placement == read_stream::FetchPlacement::beside_reader) {
    lane = pick_lane();
    fetcher->set_lane(lane);
  }
  fetcher->set_task(read_stream::spawn_fetch_task(std::move(input), placement, lane));
  state.base += len;
  state.window = std::min(len * PrefetchParams::kGrowth, params_.max_window);
  return fetcher;
}

std::unique_ptr<read_stream::ObjectFetcher> ReadStream::start_next(
    read_stream::FetchPlacement placement) {
  if (auto size = known_size(); size && state_.base >= *size) return nullptr;
  return start_fetcher(std::nullopt, placement);
}

bool ReadStream::has_read_ahead_place() const {
  // For a streaming reader the limit bounds the ranges on the wire, not those
  // waiting in memory: a queued range whose bytes have all arrived gives up its
  // place, so the next range starts while it waits for the reader. As many
  // ranges receive at once as with a full queue of receiving ones (the current
  // one besides), and one complete range at most waits beyond the limit, so a
  // stream holds at most one window more than a full queue. A reader counts as
  // streaming once it has read in order through as many bytes as a full queue
  // covers: readers of short slices would leave that window unread.
  const auto queued = static_cast<std::int64_t>(state_.queue.size());
  if (queued < params_.max_queued) return true;
  if (queued > params_.max_queued) return false;
  if (state_.position - state_.run_start < (params_.max_queued + 1) * params_.max_window)
    return false;
  std::int64_t receiving = state_.current && state_.current->receiving() ? 1 : 0;
  for (const auto& fetcher : state_.queue)
    if (fetcher && fetcher->receiving()) ++receiving;
  return receiving <= params_.max_queued;
}

std::size_t ReadStream::pick_lane() {
  const std::size_t first = state_.read_ahead_started++;
  const std::size_t lanes = read_stream::read_ahead_lanes(
      *client_->runtime(), static_cast<std::size_t>(params_.max_queued) + 1);
  if (lanes == 0) return 0;
  // Ranges complete out of order, so taking turns alone would put a new body
  // beside one still arriving while another lane idles.
  std::vector<int> busy(lanes);
  const auto count = [&](const std::unique_ptr<ObjectFetcher>& fetcher) {
    if (fetcher && fetcher->lane() && fetcher->receiving()) ++busy[*fetcher->lane() % lanes];
  };
  count(state_.current);
  for (const auto& fetcher : state_.queue) count(fetcher);
  std::size_t best = first % lanes;
  for (std::size_t i = 1; i < lanes; ++i) {
    const std::size_t lane = (first + i) % lanes;
    if (busy[lane] < busy[best]) best = lane;
  }
  return best;
}

void ReadStream::activate(ObjectFetcher& fetcher) {
  if (!fetcher.activate()) return;
  // A reservation of this fetcher waiting under the read-ahead rule looks again
  // at once, now under the rule of the fetcher the reader waits on.
  if (const auto& pool = fetch_resources_.buffer_pool)
    pool->quota()->low_water_notifier()->notify_waiters();
}

void ReadStream::make_current(std::unique_ptr<ObjectFetcher> fetcher) {
  activate(*fetcher);
  state_.current = std::move(fetcher);
}

}  // namespace kivnativeclient_core
