// ListStream: the objects under a prefix, batch by batch, from a background
// producer that lists ahead through a bounded page queue; keeps the position of
// the latest batch, the end and the first error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/list_stream/listing_client.h"
#include "kivnativeclient_core/list_stream/paged_stream.h"
#include "kivnativeclient_core/list_stream/producer.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/rw_lock.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core {

// Where the stream stands once a batch is taken. Each batch carries its own,
// so that callers taking batches at once never pair one batch with another's.
struct ListPosition {
  std::string prefix;
  std::string continuation_token;
};

// What a caller receives; the common prefixes as their texts.
struct ListBatch {
  std::vector<UniObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<std::vector<std::shared_ptr<ReadStream>>> read_streams;
  ListPosition position;
};

// The same with the common-prefix records unchanged (for the walk stream).
struct RawListBatch {
  std::vector<UniObject> objects;
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;
  std::optional<std::vector<std::shared_ptr<ReadStream>>> read_streams;
  ListPosition position;
};

// The settings a list stream is opened with; fixed for its life.
struct ListStreamArgs {
  std::string bucket;
  // May be empty: the whole bucket.
  std::string prefix;
  // Empty: a flat listing of every key under the prefix.
  std::string delimiter;
  // With a delimiter: also list every common prefix found, breadth first.
  bool delimiter_recursive = false;
  // The page size of every request, passed unchanged.
  std::int64_t max_keys = 1000;
  // Where the first request starts; empty: the beginning.
  std::string continuation_token;
  // The key after which the stream's own prefix is listed; empty: none.
  std::string start_after;
  ListOptions options;
};

// The producer's state once started (made by spawn_background_list).
using ListBackground = listing::Background<ListPage>;

// Shared; every operation may run from several callers at once. The blocking
// entries are for threads outside the runtime (the JNI threads).
class ListStream final : public listing::PagedStream,
                         public std::enable_shared_from_this<ListStream> {
 public:
  // Sends no request: the producer starts with the first batch request. Fails
  // for a negative buffer count and a client without runtime or backend.
  static KivResult<std::shared_ptr<ListStream>> create(ListingClient client, ListStreamArgs args);

  ListStream(ListingClient client, ListStreamArgs args);
  ListStream(const ListStream&) = delete;
  ListStream& operator=(const ListStream&) = delete;
  ~ListStream() override;

  // The next batch; absent at the end. A failed listing gives its error on this
  // and every later call.
  KivResult<std::optional<ListBatch>> next_batch();
  boost::asio::awaitable<KivResult<std::optional<ListBatch>>> next_batch_async();
  boost::asio::awaitable<KivResult<std::optional<RawListBatch>>> next_batch_raw_async();

  // Closes the producer's queue and waits until the producer has ended: a
  // listing request in flight finishes (or times out) first, a wait for a
  // read-ahead permit ends at once. Queued batches stay receivable. Never fails;
  // only the first call does anything.
  void close();
  boost::asio::awaitable<void> close_async();

  // The prefix and the continuation token with which the latest batch's page was
  // requested (the stream's own before the first batch); absent before the
  // producer was started.
  KivResult<std::optional<std::string>> current_prefix();
  KivResult<std::optional<std::string>> current_continuation_token();
  boost::asio::awaitable<KivResult<std::optional<std::string>>> current_prefix_async();
  boost::asio::awaitable<KivResult<std::optional<std::string>>> current_continuation_token_async();

  const ListStreamArgs& args() const { return args_; }

 private:
  bool has_background() const override { return background_ != nullptr; }
  void start_background() override { background_ = spawn_background_list(); }
  void stop_background() override;
  boost::asio::awaitable<void> background_ended() override;
  std::string load_position(listing::PositionField field) const override;

  std::unique_ptr<ListBackground> spawn_background_list();

  static boost::asio::awaitable<KivResult<std::optional<RawListBatch>>> raw_batch(
      std::shared_ptr<ListStream> self);
  static boost::asio::awaitable<KivResult<std::optional<ListBatch>>> text_batch(
      std::shared_ptr<ListStream> self);
  static boost::asio::awaitable<void> close_body(std::shared_ptr<ListStream> self);
  static boost::asio::awaitable<KivResult<std::optional<std::string>>> position(
      std::shared_ptr<ListStream> self, listing::PositionField field);

  const ListingClient client_;
  const ListStreamArgs args_;
  // Written only under the stream's exclusive lock.
  std::unique_ptr<ListBackground> background_;
};

}  // namespace kivnativeclient_core
