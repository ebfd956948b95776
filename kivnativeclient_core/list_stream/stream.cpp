#include "kivnativeclient_core/list_stream/stream.h"

#include <utility>

namespace kivnativeclient_core {

namespace asio = boost::asio;
using Batch = KivResult<std::optional<RawListBatch>>;

namespace {

// The blocking entries add no error of their own beyond a runtime that cannot
// run them (shut down, or called from one of its own threads).
template <class T>
KivResult<T> block(platform::async::Runtime& runtime, asio::awaitable<KivResult<T>> task) {
  auto outcome = runtime.try_block_on(std::move(task));
  if (!outcome) return std::unexpected(KivError::client_error_from_string(outcome.error().message));
  return std::move(*outcome);
}

std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

KivResult<std::shared_ptr<ListStream>> ListStream::create(ListingClient client,
                                                          ListStreamArgs args) {
  auto checked = listing::check_open(client, args.options, "ListStream");
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::make_shared<ListStream>(std::move(client), std::move(args));
}

ListStream::ListStream(ListingClient client, ListStreamArgs args)
    : client_(std::move(client)), args_(std::move(args)) {}

ListStream::~ListStream() { stop_.cancel(); }

std::unique_ptr<ListBackground> ListStream::spawn_background_list() {
  const std::size_t capacity = listing::queue_capacity(args_.options.list_background_buffer_count)
                                   .value_or(listing::kDefaultQueueCapacity);
  auto queue = platform::async::make_channel<ListItem>(capacity);
  auto chosen = list_stream::choose_start_after(client_.backend->backend_type(), args_.prefix,
                                                args_.start_after);
  list_stream::ProducerArgs producer{.bucket = args_.bucket,
                                     .prefix = args_.prefix,
                                     .delimiter = args_.delimiter,
                                     .delimiter_recursive = args_.delimiter_recursive,
                                     .max_keys = args_.max_keys,
                                     .continuation_token = args_.continuation_token,
                                     .start_after = std::move(chosen.start_after),
                                     .exclude_key = std::move(chosen.exclude_key),
                                     .backend = client_.backend,
                                     .metrics = client_.metrics,
                                     .read_ahead = listing::make_read_ahead(client_, args_.options),
                                     .stop = stop_};
  auto state = std::make_unique<ListBackground>(std::move(queue.receiver));
  state->current_prefix.store(shared_text(args_.prefix));
  state->current_continuation_token.store(shared_text(args_.continuation_token));
  state->producer = client_.runtime->spawn(
      list_stream::background_list(std::move(producer), std::move(queue.sender)));
  return state;
}

KivResult<bool> ListStream::peek_stored(const ListBackground& state) {
  if (auto error = state.stored_error.load()) return std::unexpected(*error);
  return !state.finished.load(std::memory_order_acquire);
}

std::string ListStream::load_prefix(const ListBackground& state) {
  auto text = state.current_prefix.load();
  return text ? *text : std::string();
}

std::string ListStream::load_continuation_token(const ListBackground& state) {
  auto text = state.current_continuation_token.load();
  return text ? *text : std::string();
}

asio::awaitable<Batch> ListStream::next_page(ListBackground& state) {
  auto more = peek_stored(state);
  if (!more) co_return std::unexpected(std::move(more.error()));
  if (!*more) co_return std::optional<RawListBatch>();
  auto item = co_await state.receiver.recv();
  if (!item) {
    // A receive ends empty-handed also when this request was cancelled; only a
    // closed and drained queue ends the stream.
    if (!state.receiver.is_closed() || state.receiver.size() > 0) {
      co_return orv_kiv_sdk::fail("ListStream batch request was cancelled");
    }
    state.finished.store(true, std::memory_order_release);
    co_return orv_kiv_sdk::fail("no next page error");
  }
  if (!item->result) {
    state.stored_error.store(std::make_shared<const KivError>(item->result.error()));
    co_return std::unexpected(std::move(item->result.error()));
  }
  ListPage& page = *item->result;
  state.current_prefix.store(shared_text(std::move(page.prefix)));
  state.current_continuation_token.store(shared_text(std::move(page.continuation_token)));
  if (item->is_last) state.finished.store(true, std::memory_order_release);
  co_return std::optional<RawListBatch>(
      RawListBatch{.objects = std::move(page.objects),
                   .common_prefixes = std::move(page.common_prefixes),
                   .read_streams = std::move(page.read_streams)});
}

asio::awaitable<Batch> ListStream::raw_batch(std::shared_ptr<ListStream> self) {
  {
    auto read = co_await self->lock_.read();
    if (!read) co_return orv_kiv_sdk::fail("ListStream batch request was cancelled");
    if (self->background_) {
      auto batch = co_await next_page(*self->background_);
      co_return batch;
    }
  }
  if (self->is_closed()) co_return orv_kiv_sdk::fail("ListStream is closed");
  auto write = co_await self->lock_.write();
  if (!write) co_return orv_kiv_sdk::fail("ListStream batch request was cancelled");
  if (!self->background_) {
    if (self->is_closed()) co_return orv_kiv_sdk::fail("ListStream is closed");
    self->background_ = self->spawn_background_list();
  }
  auto batch = co_await next_page(*self->background_);
  co_return batch;
}

asio::awaitable<KivResult<std::optional<ListBatch>>> ListStream::text_batch(
    std::shared_ptr<ListStream> self) {
  auto raw = co_await raw_batch(std::move(self));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<ListBatch>();
  RawListBatch& batch = **raw;
  ListBatch out{.objects = std::move(batch.objects), .read_streams = std::move(batch.read_streams)};
  if (batch.common_prefixes) {
    std::vector<std::string> texts;
    texts.reserve(batch.common_prefixes->size());
    for (auto& common : *batch.common_prefixes) texts.push_back(std::move(common.prefix));
    out.common_prefixes = std::move(texts);
  }
  co_return std::optional<ListBatch>(std::move(out));
}

asio::awaitable<Batch> ListStream::next_batch_raw_async() { return raw_batch(shared_from_this()); }

asio::awaitable<KivResult<std::optional<ListBatch>>> ListStream::next_batch_async() {
  return text_batch(shared_from_this());
}

KivResult<std::optional<ListBatch>> ListStream::next_batch() {
  return block(*client_.runtime, next_batch_async());
}

asio::awaitable<void> ListStream::close_body(std::shared_ptr<ListStream> self) {
  bool expected = false;
  if (!self->closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) co_return;
  // First end the producer's waits, so that a batch request holding the lock
  // while it waits for an item gets its answer and lets close in.
  self->stop_.cancel();
  auto write = co_await self->lock_.write();
  if (self->background_) {
    self->background_->receiver.close();
    auto joined = co_await self->background_->producer.join();
    (void)joined;
  }
}

asio::awaitable<void> ListStream::close_async() { return close_body(shared_from_this()); }

void ListStream::close() {
  auto outcome = client_.runtime->try_block_on(close_async());
  (void)outcome;
}

asio::awaitable<KivResult<std::optional<std::string>>> ListStream::position(
    std::shared_ptr<ListStream> self, bool token) {
  auto read = co_await self->lock_.read();
  if (!read || !self->background_) co_return std::optional<std::string>();
  co_return std::optional<std::string>(token ? load_continuation_token(*self->background_)
                                             : load_prefix(*self->background_));
}

asio::awaitable<KivResult<std::optional<std::string>>> ListStream::current_prefix_async() {
  return position(shared_from_this(), false);
}

asio::awaitable<KivResult<std::optional<std::string>>>
ListStream::current_continuation_token_async() {
  return position(shared_from_this(), true);
}

KivResult<std::optional<std::string>> ListStream::current_prefix() {
  return block(*client_.runtime, current_prefix_async());
}

KivResult<std::optional<std::string>> ListStream::current_continuation_token() {
  return block(*client_.runtime, current_continuation_token_async());
}

}  // namespace kivnativeclient_core
