// ListVersionStream: the object versions and delete markers under a prefix, batch
// by batch, from a background producer that lists ahead through a bounded queue;
// keeps the position of the latest batch, the end and the first error.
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
#include "kivnativeclient_core/list_version_stream/producer.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/rw_lock.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core {

// Where a version stream stands once a batch is taken.
struct VersionPosition {
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
};

struct ListVersionBatch {
  std::vector<UniObjectVersion> versions;
  std::vector<UniDeleteMarker> delete_markers;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<std::vector<std::shared_ptr<ReadStream>>> read_streams;
  // Where the stream stands once this batch is taken (each batch its own).
  VersionPosition position;
};

// The settings a list-version stream is opened with; fixed for its life.
struct ListVersionStreamArgs {
  std::string bucket;
  // Empty lists the whole bucket.
  std::string prefix;
  // Empty: no common prefixes.
  std::string delimiter;
  // With a delimiter: also list every common prefix found, breadth first.
  bool delimiter_recursive = false;
  std::int64_t max_keys = 1000;
  // The listing starts after this key (and after `version_id_marker` of it).
  std::string key_marker;
  std::string version_id_marker;
  ListOptions options;
};

using ListVersionBackground = listing::Background<ListVersionPage>;

// Shared; every operation may run from several callers at once. The blocking
// entries are for threads outside the runtime (the JNI threads).
class ListVersionStream final : public listing::PagedStream,
                                public std::enable_shared_from_this<ListVersionStream> {
 public:
  // Sends no request. Fails for a negative buffer count and a client without
  // runtime or backend.
  static KivResult<std::shared_ptr<ListVersionStream>> create(ListingClient client,
                                                              ListVersionStreamArgs args);

  ListVersionStream(ListingClient client, ListVersionStreamArgs args);
  ListVersionStream(const ListVersionStream&) = delete;
  ListVersionStream& operator=(const ListVersionStream&) = delete;
  ~ListVersionStream() override;

  // The next batch; absent at the end. A failed listing gives its error on this
  // and every later call.
  KivResult<std::optional<ListVersionBatch>> next_batch();
  boost::asio::awaitable<KivResult<std::optional<ListVersionBatch>>> next_batch_async();

  // Closes the producer's queue and waits until the producer has ended: a
  // listing request in flight finishes (or times out) first, a wait for a
  // read-ahead permit ends at once. Queued batches stay receivable. Never fails;
  // only the first call does anything.
  void close();
  boost::asio::awaitable<void> close_async();

  // The position with which the latest batch's page was requested (the stream's
  // own before the first batch); absent before the producer was started.
  KivResult<std::optional<std::string>> current_prefix();
  KivResult<std::optional<std::string>> current_key_marker();
  KivResult<std::optional<std::string>> current_version_id_marker();
  boost::asio::awaitable<KivResult<std::optional<std::string>>> current_prefix_async();
  boost::asio::awaitable<KivResult<std::optional<std::string>>> current_key_marker_async();
  boost::asio::awaitable<KivResult<std::optional<std::string>>> current_version_id_marker_async();

  const ListVersionStreamArgs& args() const { return args_; }

 private:
  bool has_background() const override { return background_ != nullptr; }
  void start_background() override { background_ = spawn_background_list(); }
  void stop_background() override;
  boost::asio::awaitable<void> background_ended() override;
  std::string load_position(listing::PositionField field) const override;

  std::unique_ptr<ListVersionBackground> spawn_background_list();

  static boost::asio::awaitable<KivResult<std::optional<ListVersionBatch>>> batch(
      std::shared_ptr<ListVersionStream> self);
  static boost::asio::awaitable<void> close_body(std::shared_ptr<ListVersionStream> self);
  static boost::asio::awaitable<KivResult<std::optional<std::string>>> position(
      std::shared_ptr<ListVersionStream> self, listing::PositionField field);

  const ListingClient client_;
  const ListVersionStreamArgs args_;
  // Written only under the stream's exclusive lock.
  std::unique_ptr<ListVersionBackground> background_;
};

}  // namespace kivnativeclient_core
