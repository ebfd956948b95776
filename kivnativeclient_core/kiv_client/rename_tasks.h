// The per-entry tasks of a folder rename done entry by entry: each re-creates
// one listed or walked entry (or one common prefix) under the destination
// folder, and reports a failure through the move's shared first-error slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivnativeclient_core/common/wait_group.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/notify.h"
#include "platform/async/semaphore.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_core {

class KivClient;

// What one move shares with all its tasks; every task holds a reference.
struct RenameJob {
  std::shared_ptr<KivClient> client;
  std::string dst_bucket;
  std::string dst_folder;
  std::string src_folder;
  std::optional<std::string> canned_acl;
  std::optional<Sse> sse;
  std::optional<Sse> src_sse;
  bool forbid_overwrite = false;
  bool keep_source_properties = false;
  // A move inside one bucket may use the backend's object rename.
  bool use_rename = false;

  std::shared_ptr<WaitGroup> wait_group = WaitGroup::create();
  // Woken when an error is stored: running tasks give up their entry.
  platform::async::Notify cancel;

  // The first error stored wins; later ones are dropped. Wakes every task.
  void store_error(KivError error);
  std::shared_ptr<const KivError> error() const { return error_.load(); }
  bool failed() const { return error_.load() != nullptr; }

 private:
  platform::sync::SharedCell<const KivError> error_;
};

// One task's share of a move: its permit and its place in the wait group. The
// task marks it finished; a task that ends otherwise (it threw, or was dropped
// before it ran) leaves an error, so that the move cannot count the entry as
// moved. Either way the permit is released and the wait group counted down once.
class RenameTicket {
 public:
  RenameTicket(std::shared_ptr<RenameJob> job, platform::async::OwnedPermit permit);
  RenameTicket(RenameTicket&& other) noexcept;
  RenameTicket& operator=(RenameTicket&&) = delete;
  RenameTicket(const RenameTicket&) = delete;
  RenameTicket& operator=(const RenameTicket&) = delete;
  ~RenameTicket();

  const std::shared_ptr<RenameJob>& job() const { return job_; }
  void finish() { finished_ = true; }

 private:
  std::shared_ptr<RenameJob> job_;
  platform::async::OwnedPermit permit_;
  bool finished_ = false;
};

namespace kiv_client {

// The destination folder followed by `key` without the source folder in front
// (the whole key when it does not start with it).
std::string rename_destination_key(std::string_view dst_folder, std::string_view src_folder,
                                   std::string_view key);

// One object found by listing. A key ending in "/" is a directory marker and
// is written anew (nothing when its destination key is empty); any other object
// is renamed in place (same bucket with `use_rename`) or copied. A cancelled copy
// is aborted and waited for; nothing is stored for it.
boost::asio::awaitable<void> rename_listed_object_task(UniObject object, RenameTicket ticket);
// One entry found by a recursive walk: a marker or an object, as above.
boost::asio::awaitable<void> rename_walked_object_task(UniObject object, RenameTicket ticket);
// One common prefix met in a listing: its directory marker under the destination.
boost::asio::awaitable<void> rename_marker_task(std::string prefix, RenameTicket ticket);

}  // namespace kiv_client
}  // namespace kivnativeclient_core
