/*
 * Serves a version listing batch by batch while a task spawned on the client's runtime lists pages
 * and pushes them through a bounded queue. batch() first obtains a lease from started(), then
 * takes the next page from the background state, records that page's position there and moves its
 * contents to the caller. The synchronous methods run their coroutine counterparts on the same
 * runtime. The token stop_ is shared with the producer and with the wait for a page, so cancelling
 * it reaches both sides.
 */
#include "kivnativeclient_core/list_version_stream/stream.h"

#include <utility>

namespace kivnativeclient_core {

namespace asio = boost::asio;
using Batch = KivResult<std::optional<ListVersionBatch>>;
using Text = KivResult<std::optional<std::string>>;

using listing::block;
using listing::PositionField;

// The options are checked before anything is built, so a failed check yields an error and no
// stream. The object has to be owned by a shared_ptr because the async methods call
// shared_from_this().
KivResult<std::shared_ptr<ListVersionStream>> ListVersionStream::create(
    ListingClient client, ListVersionStreamArgs args) {
  auto checked = listing::check_open(client, args.options, "ListVersionStream");
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::make_shared<ListVersionStream>(std::move(client), std::move(args));
}

ListVersionStream::ListVersionStream(ListingClient client, ListVersionStreamArgs args)
    : listing::PagedStream("ListVersionStream"),
      client_(std::move(client)),
      args_(std::move(args)) {}

// Only signals and does not wait. The producer task may outlive the stream, which is why it
// receives its own copies of the arguments and shared ownership of the backend and metrics.
ListVersionStream::~ListVersionStream() { stop_.cancel(); }

std::unique_ptr<ListVersionBackground> ListVersionStream::spawn_background_list() {
  const std::size_t capacity = listing::queue_capacity(args_.options.list_background_buffer_count)
                                   .value_or(listing::kDefaultQueueCapacity);
  auto queue = platform::async::make_channel<ListVersionItem>(capacity);
  list_version_stream::ProducerArgs producer{
      .bucket = args_.bucket,
      .prefix = args_.prefix,
      .delimiter = args_.delimiter,
      .delimiter_recursive = args_.delimiter_recursive,
      .max_keys = args_.max_keys,
      .key_marker = args_.key_marker,
      .version_id_marker = args_.version_id_marker,
      .backend = client_.backend,
      .metrics = client_.metrics,
      .read_ahead = listing::make_read_ahead(client_, args_.options),
      .stop = stop_};
  auto state = std::make_unique<ListVersionBackground>(std::move(queue.receiver));
  // Seeds the position with the starting arguments, so that a position read before the first page
  // arrives reports where the listing begins.
  state->set_position(PositionField::Prefix, args_.prefix);
  state->set_position(PositionField::KeyMarker, args_.key_marker);
  state->set_position(PositionField::VersionIdMarker, args_.version_id_marker);
  state->producer = client_.runtime->spawn(
      list_version_stream::background_list(std::move(producer), std::move(queue.sender)));
  return state;
}

std::string ListVersionStream::load_position(PositionField field) const {
  // A version listing has no continuation token: its prefix answers for it.
  return background_->position(field == PositionField::ContinuationToken ? PositionField::Prefix
                                                                         : field);
}

// Taking self by value keeps the stream alive in the coroutine frame even if the caller drops its
// last reference while a page is awaited.
asio::awaitable<Batch> ListVersionStream::batch(std::shared_ptr<ListVersionStream> self) {
  auto starting = self->started();
  auto lease = co_await std::move(starting);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  ListVersionBackground& state = *self->background_;
  auto page = co_await state.next_page("ListVersionStream", self->stop_);
  if (!page) co_return std::unexpected(std::move(page.error()));
  // No page is a success without a batch, not an error; the recorded position stays that of the
  // last page delivered.
  if (!*page) co_return std::optional<ListVersionBatch>();
  // Record the position before the moves below empty these strings. It is the marker the page was
  // requested with, not the next one: if a page requested with key marker "a" answers with next
  // marker "m", the position reads "a" until the following page is delivered. Read-ahead parts of
  // one page all carry the same position.
  state.set_position(PositionField::Prefix, (*page)->prefix);
  state.set_position(PositionField::KeyMarker, (*page)->key_marker);
  state.set_position(PositionField::VersionIdMarker, (*page)->version_id_marker);
  co_return std::optional<ListVersionBatch>(
      ListVersionBatch{.versions = std::move((*page)->versions),
                       .delete_markers = std::move((*page)->delete_markers),
                       .common_prefixes = std::move((*page)->common_prefixes),
                       .read_streams = std::move((*page)->read_streams),
                       .position = {.prefix = std::move((*page)->prefix),
                                    .key_marker = std::move((*page)->key_marker),
                                    .version_id_marker = std::move((*page)->version_id_marker)}});
}

asio::awaitable<Batch> ListVersionStream::next_batch_async() { return batch(shared_from_this()); }

Batch ListVersionStream::next_batch() { return block(*client_.runtime, next_batch_async()); }

// Requires background_ to be set, as does background_ended().
void ListVersionStream::stop_background() { background_->stop(); }

asio::awaitable<void> ListVersionStream::background_ended() { return background_->ended(); }

asio::awaitable<void> ListVersionStream::close_body(std::shared_ptr<ListVersionStream> self) {
  auto closing = self->close_paged();
  co_await std::move(closing);
}

asio::awaitable<void> ListVersionStream::close_async() { return close_body(shared_from_this()); }

// Returns nothing, so the outcome of blocking on the close is discarded here.
void ListVersionStream::close() {
  auto outcome = client_.runtime->try_block_on(close_async());
  (void)outcome;
}

asio::awaitable<Text> ListVersionStream::position(std::shared_ptr<ListVersionStream> self,
                                                  PositionField field) {
  // The qualification is needed because this class's own position() hides the one in the base
  // class.
  auto reading = self->PagedStream::position(field);
  auto text = co_await std::move(reading);
  co_return text;
}

asio::awaitable<Text> ListVersionStream::current_prefix_async() {
  return position(shared_from_this(), PositionField::Prefix);
}
asio::awaitable<Text> ListVersionStream::current_key_marker_async() {
  return position(shared_from_this(), PositionField::KeyMarker);
}
asio::awaitable<Text> ListVersionStream::current_version_id_marker_async() {
  return position(shared_from_this(), PositionField::VersionIdMarker);
}

Text ListVersionStream::current_prefix() { return block(*client_.runtime, current_prefix_async()); }
Text ListVersionStream::current_key_marker() {
  return block(*client_.runtime, current_key_marker_async());
}
Text ListVersionStream::current_version_id_marker() {
  return block(*client_.runtime, current_version_id_marker_async());
}

}  // namespace kivnativeclient_core
