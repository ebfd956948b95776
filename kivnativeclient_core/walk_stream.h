// WalkStream: the directory tree under a prefix, breadth first, batch by batch,
// each batch naming its directory; optionally only the first N directories.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/list_stream/stream.h"
#include "platform/async/mutex.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_core {

struct WalkBatch {
  // The directory the entries were listed under.
  std::string prefix;
  std::vector<UniObject> objects;
  // The directories found in this batch, as full prefixes; absent when none.
  std::optional<std::vector<std::string>> common_prefixes;
};

// Shared. Batch requests are served one at a time, so that each directory is
// counted once towards the limit.
class WalkStream : public std::enable_shared_from_this<WalkStream> {
 public:
  static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

  // Sends no request. `limit` counts directories and applies when `has_limit` is
  // set and it is at least 1.
  static KivResult<std::shared_ptr<WalkStream>> create(ListingClient client, std::string bucket,
                                                       std::string prefix, std::int64_t max_keys,
                                                       bool has_limit, std::int64_t limit);

  WalkStream(std::shared_ptr<ListStream> inner, std::shared_ptr<platform::async::Runtime> runtime,
             std::int64_t walk_limit);

  // The next batch; absent at the end of the walk (or once past the limit).
  KivResult<std::optional<WalkBatch>> next_batch();
  boost::asio::awaitable<KivResult<std::optional<WalkBatch>>> next_batch_async();

  // Closes the inner list stream.
  void close();
  boost::asio::awaitable<void> close_async();

  std::int64_t walk_limit() const { return walk_limit_; }

 private:
  struct RawWalkBatch {
    std::string prefix;
    RawListBatch batch;
  };
  static boost::asio::awaitable<KivResult<std::optional<RawWalkBatch>>> next_inner(
      std::shared_ptr<WalkStream> self);
  static boost::asio::awaitable<KivResult<std::optional<WalkBatch>>> batch(
      std::shared_ptr<WalkStream> self);

  const std::shared_ptr<ListStream> inner_;
  const std::shared_ptr<platform::async::Runtime> runtime_;
  const std::int64_t walk_limit_;
  std::atomic<std::int64_t> walked_prefixes_{0};
  platform::sync::SharedCell<const std::string> last_prefix_;
  platform::async::AsyncMutex serial_;
};

}  // namespace kivnativeclient_core
