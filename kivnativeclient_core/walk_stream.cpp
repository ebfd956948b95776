/*
 * Walks a directory tree by pulling pages from an inner ListStream and tagging them with the
 * directory they belong to. A call to next_batch or next_batch_async goes through batch, which
 * holds serial_ while next_inner fetches a page, compares its directory with last_prefix_ and
 * advances walked_prefixes_. The walk ends when the inner stream runs out or when a directory
 * beyond the limit turns up.
 */
#include "kivnativeclient_core/walk_stream.h"

#include <utility>

namespace kivnativeclient_core {

namespace asio = boost::asio;

KivResult<std::shared_ptr<WalkStream>> WalkStream::create(ListingClient client, std::string bucket,
                                                          std::string prefix, std::int64_t max_keys,
                                                          bool has_limit, std::int64_t limit) {
  // Copied out first, because client is moved into the inner stream below.
  auto runtime = client.runtime;
  // The inner producer lists the prefix, then every directory found, breadth
  // first, without reading ahead.
  auto inner = ListStream::create(std::move(client), ListStreamArgs{.bucket = std::move(bucket),
                                                                    .prefix = std::move(prefix),
                                                                    .delimiter = "/",
                                                                    .delimiter_recursive = true,
                                                                    .max_keys = max_keys});
  if (!inner) return std::unexpected(std::move(inner.error()));
  // A limit of 0 or -3 means no limit, just like has_limit being false.
  const std::int64_t walk_limit = has_limit && limit >= 1 ? limit : kNoLimit;
  return std::make_shared<WalkStream>(std::move(*inner), std::move(runtime), walk_limit);
}

WalkStream::WalkStream(std::shared_ptr<ListStream> inner,
                       std::shared_ptr<platform::async::Runtime> runtime, std::int64_t walk_limit)
    : inner_(std::move(inner)),
      runtime_(std::move(runtime)),
      walk_limit_(walk_limit),
      last_prefix_(std::make_shared<const std::string>()) {}

asio::awaitable<KivResult<std::optional<WalkStream::RawWalkBatch>>> WalkStream::next_inner(
    std::shared_ptr<WalkStream> self) {
  const std::int64_t walked = self->walked_prefixes_.load();
  // Once the limit has been passed the counter stays at limit + 1, so later calls end here without
  // a request.
  if (walked > self->walk_limit_) co_return std::optional<RawWalkBatch>();
  auto next = co_await self->inner_->next_batch_raw_async();
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!*next) co_return std::optional<RawWalkBatch>();
  auto current = co_await self->inner_->current_prefix_async();
  std::string directory = current && *current ? std::move(**current) : std::string();
  // The first page has to count even when its directory is the empty prefix, which equals the
  // initial last_prefix_. Further pages of the same directory leave the counter alone.
  if (walked == 0 || directory != *self->last_prefix_.load()) {
    self->last_prefix_.store(std::make_shared<const std::string>(directory));
    const std::int64_t count = self->walked_prefixes_.fetch_add(1) + 1;
    // The extra directory is noticed by its first page, which is fetched and then dropped. With
    // limit 2, a/ and a/x/ make the count 1 and 2; the page of a/y/ makes it 3, closes the inner
    // stream and ends the walk.
    if (count > self->walk_limit_) {
      auto closing = self->inner_->close_async();
      co_await std::move(closing);
      co_return std::optional<RawWalkBatch>();
    }
  }
  RawListBatch batch = std::move(**next);
  // The inner stream reads nothing ahead.
  batch.read_streams.reset();
  co_return std::optional<RawWalkBatch>(
      RawWalkBatch{.prefix = *self->last_prefix_.load(), .batch = std::move(batch)});
}

asio::awaitable<KivResult<std::optional<WalkBatch>>> WalkStream::batch(
    std::shared_ptr<WalkStream> self) {
  // Held until the batch is done: next_inner reads the counter and raises it in separate steps
  // around awaits, so overlapping calls could count one directory twice.
  auto serial = co_await self->serial_.lock();
  if (!serial) co_return orv_kiv_sdk::fail("WalkStream batch request was cancelled");
  auto raw = co_await next_inner(std::move(self));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<WalkBatch>();
  RawWalkBatch& walked = **raw;
  WalkBatch out{.prefix = std::move(walked.prefix), .objects = std::move(walked.batch.objects)};
  if (walked.batch.common_prefixes) {
    std::vector<std::string> texts;
    texts.reserve(walked.batch.common_prefixes->size());
    for (auto& common : *walked.batch.common_prefixes) texts.push_back(std::move(common.prefix));
    out.common_prefixes = std::move(texts);
  }
  co_return std::optional<WalkBatch>(std::move(out));
}

asio::awaitable<KivResult<std::optional<WalkBatch>>> WalkStream::next_batch_async() {
  // shared_from_this needs the walk to be owned by a shared_ptr, as create arranges.
  return batch(shared_from_this());
}

KivResult<std::optional<WalkBatch>> WalkStream::next_batch() {
  auto outcome = runtime_->try_block_on(next_batch_async());
  // This is a failure of the blocking call itself; errors of the listing travel inside the
  // outcome.
  if (!outcome) return std::unexpected(KivError::client_error_from_string(outcome.error().message));
  return std::move(*outcome);
}

// Does not take serial_, so closing does not queue behind a batch in progress.
asio::awaitable<void> WalkStream::close_async() { return inner_->close_async(); }

void WalkStream::close() { inner_->close(); }

}  // namespace kivnativeclient_core
