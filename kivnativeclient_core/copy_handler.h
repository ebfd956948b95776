// Background copy of one object to a new key, for moves built from copy and
// delete: one server-side copy, or a multipart upload filled by ranged part
// copies that run several at a time. The caller waits for it or cancels it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/notify.h"
#include "platform/async/semaphore.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_core {

class KivClient;

// What one copy moves, as the caller gives it.
struct CopyRequest {
  std::string bucket;
  std::string key;
  std::string src_bucket;
  std::string src_key;
  // The etag the source must still have; empty: no condition.
  std::string copy_source_if_match;
  std::optional<std::string> canned_acl;
  std::optional<Sse> sse;
  // The customer key with which the source is read.
  std::optional<Sse> src_sse;
  // Size and CRC-64 (0: unknown) of the source; never read from the service.
  std::int64_t size = 0;
  std::uint64_t expected_crc64 = 0;
  // Head the source first and give its properties to the destination.
  bool keep_source_properties = false;
  bool forbid_overwrite = false;
};

// Shared by the caller, the background task and the part tasks.
class CopyHandler {
 public:
  CopyHandler(CopyRequest request, std::shared_ptr<ClientRuntime> runtime,
              std::shared_ptr<KivClient> client,
              std::shared_ptr<platform::async::Semaphore> shared_semaphore, bool enable_crc);
  CopyHandler(const CopyHandler&) = delete;
  CopyHandler& operator=(const CopyHandler&) = delete;

  const CopyRequest& request() const { return request_; }
  bool enable_crc() const { return enable_crc_; }
  bool is_cancelled() const { return cancelled_.load(); }
  // The id of the upload between its creation and its completion or abort; empty otherwise.
  std::string upload_id() const;
  std::uint32_t request_count() const { return request_count_.load(); }
  std::uint64_t request_cost_ms() const { return request_cost_.load(); }

 private:
  friend struct CopyHandlerAccess;

  const CopyRequest request_;
  const std::shared_ptr<ClientRuntime> runtime_;
  const std::shared_ptr<KivClient> client_;
  const std::shared_ptr<platform::async::Semaphore> shared_semaphore_;
  const bool enable_crc_;
  std::atomic<bool> cancelled_{false};
  platform::sync::SharedCell<const std::string> upload_id_;
  // The first part copy that failed; the later ones fail because of its abort.
  platform::sync::SharedCell<const KivError> first_part_error_;
  mutable std::mutex result_mutex_;
  std::optional<KivResult<std::string>> result_;
  platform::async::Notify notifier_;
  std::atomic<std::uint64_t> request_cost_{0};
  std::atomic<std::uint32_t> request_count_{0};
};

namespace copy_handler {

inline constexpr std::int64_t kDefaultPartSize = 8 << 20;
inline constexpr std::int64_t kMaxPartSize = 5LL << 30;
inline constexpr std::int64_t kMaxParts = 10000;

// One planned part: first and last byte (inclusive) and its number.
struct PlannedPart {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t number = 0;
  bool operator==(const PlannedPart&) const = default;
};

// The part size a copy of `size` bytes uses (at most 10000 parts), or the
// "too large" error when that size would exceed 5 GiB. `part_size` 0 or less
// means 8 MiB.
KivResult<std::int64_t> plan_part_size(std::int64_t size, std::int64_t part_size,
                                       const CopyRequest& request);
// Parts of `part_size` bytes covering `size` bytes; the last one may be shorter.
std::vector<PlannedPart> plan_parts(std::int64_t size, std::int64_t part_size);

// Starts the background copy on the client runtime and returns at once.
void start(std::shared_ptr<CopyHandler> handler, std::int64_t part_size,
           std::int64_t max_part_tasks);

// A copy of the outcome once the copy has ended; any number of waiters, before
// or after the end. A cancelled wait answers a client error.
boost::asio::awaitable<KivResult<std::string>> wait_copy_result(
    std::shared_ptr<CopyHandler> handler);

// Cancels the copy: no further part is started and the upload, if one exists,
// is aborted. Only the first call does anything; failures are logged only.
boost::asio::awaitable<void> abort_copy_upload(std::shared_ptr<CopyHandler> handler);

// The background task: runs the copy and stores its outcome.
boost::asio::awaitable<void> run_copy(std::shared_ptr<CopyHandler> handler, std::int64_t part_size,
                                      std::int64_t max_part_tasks);

}  // namespace copy_handler
}  // namespace kivnativeclient_core
