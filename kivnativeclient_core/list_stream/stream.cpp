/*
 * Connects callers to the background producer of a listing. The first batch request makes the base
 * class start the producer through spawn_background_list, which builds the page queue, copies the
 * settings into the task and records the starting position. Each later batch is a page taken from
 * that queue, converted by raw_batch and, for text callers, by text_batch. Async entries pass a
 * share of the stream into static coroutines, and blocking entries run those same coroutines on
 * the client's runtime.
 */
#include "kivnativeclient_core/list_stream/stream.h"

#include <utility>

namespace kivnativeclient_core {

namespace asio = boost::asio;
using Batch = KivResult<std::optional<RawListBatch>>;

using listing::block;
using listing::PositionField;

// Options are checked before anything is built. The stream must be held by a shared_ptr, since its
// async entries call shared_from_this.
KivResult<std::shared_ptr<ListStream>> ListStream::create(ListingClient client,
                                                          ListStreamArgs args) {
  auto checked = listing::check_open(client, args.options, "ListStream");
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::make_shared<ListStream>(std::move(client), std::move(args));
}

ListStream::ListStream(ListingClient client, ListStreamArgs args)
    : listing::PagedStream("ListStream"), client_(std::move(client)), args_(std::move(args)) {}

// Tells a producer still running to stop, but does not wait for it; the task owns its data and
// does not refer back to the stream.
ListStream::~ListStream() { stop_.cancel(); }

std::unique_ptr<ListBackground> ListStream::spawn_background_list() {
  // A configured count of 0 gives a queue of 3 pages, while 7 stays 7.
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
  // The position is set before the task is spawned, so a read between the start and the first
  // batch finds the stream's own prefix and token.
  auto state = std::make_unique<ListBackground>(std::move(queue.receiver));
  state->set_position(PositionField::Prefix, args_.prefix);
  state->set_position(PositionField::ContinuationToken, args_.continuation_token);
  state->producer = client_.runtime->spawn(
      list_stream::background_list(std::move(producer), std::move(queue.sender)));
  return state;
}

// A field other than the token reads as the prefix. It needs a started producer, as background_ is
// used unchecked.
std::string ListStream::load_position(PositionField field) const {
  return background_->position(field == PositionField::ContinuationToken
                                   ? PositionField::ContinuationToken
                                   : PositionField::Prefix);
}

// `self` is taken by value so that the coroutine frame keeps the stream alive across its waits,
// and the lease stays in the frame while background_ is in use.
asio::awaitable<Batch> ListStream::raw_batch(std::shared_ptr<ListStream> self) {
  auto starting = self->started();
  auto lease = co_await std::move(starting);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  ListBackground& state = *self->background_;
  auto page = co_await state.next_page("ListStream", self->stop_);
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!*page) co_return std::optional<RawListBatch>();
  // The shared position is copied from the page before the strings are moved into the batch. With
  // several callers the shared value may already belong to another batch, while the batch's own
  // position still fits its objects.
  state.set_position(PositionField::Prefix, (*page)->prefix);
  state.set_position(PositionField::ContinuationToken, (*page)->continuation_token);
  co_return std::optional<RawListBatch>(
      RawListBatch{.objects = std::move((*page)->objects),
                   .common_prefixes = std::move((*page)->common_prefixes),
                   .read_streams = std::move((*page)->read_streams),
                   .position = {.prefix = std::move((*page)->prefix),
                                .continuation_token = std::move((*page)->continuation_token)}});
}

asio::awaitable<KivResult<std::optional<ListBatch>>> ListStream::text_batch(
    std::shared_ptr<ListStream> self) {
  auto raw = co_await raw_batch(std::move(self));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return std::optional<ListBatch>();
  RawListBatch& batch = **raw;
  ListBatch out{.objects = std::move(batch.objects),
                .read_streams = std::move(batch.read_streams),
                .position = std::move(batch.position)};
  // An absent list stays absent instead of becoming an empty one, so callers can rely on
  // has_value.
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

void ListStream::stop_background() { background_->stop(); }

asio::awaitable<void> ListStream::background_ended() { return background_->ended(); }

// Holding `self` keeps the stream alive until the close has finished, even if the caller drops its
// own share meanwhile.
asio::awaitable<void> ListStream::close_body(std::shared_ptr<ListStream> self) {
  auto closing = self->close_paged();
  co_await std::move(closing);
}

asio::awaitable<void> ListStream::close_async() { return close_body(shared_from_this()); }

void ListStream::close() {
  auto outcome = client_.runtime->try_block_on(close_async());
  (void)outcome;
}

asio::awaitable<KivResult<std::optional<std::string>>> ListStream::position(
    std::shared_ptr<ListStream> self, PositionField field) {
  // The qualified name is needed because the static position of this class hides the one of the
  // base.
  auto reading = self->PagedStream::position(field);
  auto text = co_await std::move(reading);
  co_return text;
}

asio::awaitable<KivResult<std::optional<std::string>>> ListStream::current_prefix_async() {
  return position(shared_from_this(), PositionField::Prefix);
}

asio::awaitable<KivResult<std::optional<std::string>>>
ListStream::current_continuation_token_async() {
  return position(shared_from_this(), PositionField::ContinuationToken);
}

KivResult<std::optional<std::string>> ListStream::current_prefix() {
  return block(*client_.runtime, current_prefix_async());
}

KivResult<std::optional<std::string>> ListStream::current_continuation_token() {
  return block(*client_.runtime, current_continuation_token_async());
}

}  // namespace kivnativeclient_core
