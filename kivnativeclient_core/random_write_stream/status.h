// The status operations of a stream's write context: whether it may still be
// used, the failure marks, the compare-and-replace of the status record, and
// the condition and attribute checks every request of the stream reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "kivnativeclient_core/random_write_stream/types.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/rw_lock.h"

namespace kivnativeclient_core::random_write_stream {

StatusRecord make_status(StreamStatus status);

// Passes for Opened, Closed and PendingDelete; "write stream detached from
// context, please reload from context" for Detached; the stored text for
// Failed and Invalid.
KivResult<void> ensure_attached(const WriteContext& wc);

// Opened, Closed and PendingDelete become Failed (Invalid) with `text`; then the
// write-back close mark is cleared and the failure hook called. Detached,
// Failed and Invalid keep their status; a lost race changes nothing.
void mark_failed(WriteContext& wc, std::string text);
void mark_precondition_failed(WriteContext& wc, std::string text);
// Invalid for an HTTP 412 answer, Failed for every other error.
void mark_failed_by(WriteContext& wc, const KivError& error);

// Installs `next` only while the current record is `expected` (the same record,
// or the same kind with an equal payload). No retry.
bool replace_status(WriteContext& wc, const StatusRecord& expected, StreamStatus next);
// Installs `next` unconditionally; returns the record it replaced.
StatusRecord swap_status(WriteContext& wc, StreamStatus next);

bool is_status_initial(const WriteContext& wc);
std::optional<RemoteObject> remote_object(const WriteContext& wc);
void set_remote_object(WriteContext& wc, std::optional<RemoteObject> object);
WriteCondition write_condition(const WriteContext& wc);
bool needs_attr_sync(const WriteContext& wc);

// The text a stream records and logs for an error: a client error's message,
// a server error's full display text.
std::string error_text(const KivError& error);

// Whether an error is the service's answer HTTP 412.
bool is_precondition_failed(const KivError& error);

// The operation lock of a stream held for writing, with the busy flag set
// while it is awaited and held; dropping it releases both.
class OperationGuard {
 public:
  OperationGuard(std::shared_ptr<WriteContext> wc, platform::async::WriteGuard guard)
      : wc_(std::move(wc)), guard_(std::move(guard)) {}
  OperationGuard(OperationGuard&&) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) noexcept = default;
  ~OperationGuard() { release(); }
  void release();

 private:
  std::shared_ptr<WriteContext> wc_;
  std::optional<platform::async::WriteGuard> guard_;
};

// Sets busy, waits for the operation lock, sets busy again; none when the lock
// is gone (never while the stream lives).
boost::asio::awaitable<std::optional<OperationGuard>> lock_operation(
    std::shared_ptr<WriteContext> wc);
// As lock_operation without waiting: none when the lock is held (busy untouched).
std::optional<OperationGuard> try_lock_operation(std::shared_ptr<WriteContext> wc);

}  // namespace kivnativeclient_core::random_write_stream
