/*
 * Keeps the status of a stream as an immutable record that is replaced whole by atomic exchange,
 * so readers work on a snapshot without a lock. A failure mark loads the record, lets its kind
 * decide whether it may change and installs the new one through replace_status; just the caller
 * that wins goes on to the write-back mark and the hook. ensure_attached later turns the stored
 * text back into an error. The lock functions pair the operation lock with the busy flag and hand
 * both to an OperationGuard.
 */
#include "kivnativeclient_core/random_write_stream/status.h"

#include <utility>

namespace kivnativeclient_core::random_write_stream {

namespace {

// Equal payloads count as the same status, so a caller may pass a record freshly built by
// make_status; two null records match as well.
bool same_status(const StatusRecord& current, const StatusRecord& expected) {
  if (current == expected) return true;
  return current && expected && *current == *expected;
}

// Replaces an Opened, Closed or PendingDelete status by `next`; true when it won.
bool mark_from_live(WriteContext& wc, StreamStatus next) {
  // The snapshot whose kind is checked is also the one replace_status compares with, so a status
  // that turned Detached in between is not overwritten.
  auto current = wc.status.load();
  if (!current) return false;
  switch (kind_of(*current)) {
    case StatusKind::Opened:
    case StatusKind::Closed:
    case StatusKind::PendingDelete:
      return replace_status(wc, current, std::move(next));
    // These are final for a mark: the first recorded reason stays.
    case StatusKind::Detached:
    case StatusKind::Failed:
    case StatusKind::Invalid:
      return false;
  }
  return false;
}

// Runs after the new status is installed. The exchange clears the value that was read and leaves a
// mark stored since then in place.
void after_mark(WriteContext& wc) {
  if (auto mark = wc.writeback_close_mark.load(); mark != 0)
    wc.writeback_close_mark.compare_exchange_strong(mark, 0);
  if (wc.failure_hook) wc.failure_hook(wc.bucket, wc.key.get(), wc.number, wc.stream_id);
}

}  // namespace

StatusRecord make_status(StreamStatus status) {
  return std::make_shared<const StreamStatus>(std::move(status));
}

// A context with no status record passes as attached, whereas is_status_initial answers false for
// it.
KivResult<void> ensure_attached(const WriteContext& wc) {
  const auto current = wc.status.load();
  if (!current) return {};
  if (const auto* failed = std::get_if<StatusFailed>(current.get()))
    return std::unexpected(KivError::client_error_from_string(failed->message));
  if (const auto* invalid = std::get_if<StatusInvalid>(current.get()))
    return std::unexpected(KivError::client_error_from_string(invalid->message));
  if (kind_of(*current) == StatusKind::Detached)
    return orv_kiv_sdk::fail("write stream detached from context, please reload from context");
  return {};
}

void mark_failed(WriteContext& wc, std::string text) {
  if (mark_from_live(wc, StatusFailed{std::move(text)})) after_mark(wc);
}

void mark_precondition_failed(WriteContext& wc, std::string text) {
  if (mark_from_live(wc, StatusInvalid{std::move(text)})) after_mark(wc);
}

bool is_precondition_failed(const KivError& error) {
  const auto* server = error.server();
  return server && server->status_code == 412;
}

// Just a client error without a cause gives its bare message; one with a cause goes through
// format_message like the rest.
std::string error_text(const KivError& error) {
  if (const auto* client = error.client(); client && !client->cause) return client->message;
  return error.format_message();
}

void mark_failed_by(WriteContext& wc, const KivError& error) {
  if (is_precondition_failed(error))
    mark_precondition_failed(wc, error_text(error));
  else
    mark_failed(wc, error_text(error));
}

// The exchange gets the record just loaded, not `expected`, which may be an equal copy in another
// allocation.
bool replace_status(WriteContext& wc, const StatusRecord& expected, StreamStatus next) {
  auto current = wc.status.load();
  if (!same_status(current, expected)) return false;
  return wc.status.compare_exchange(current, make_status(std::move(next)));
}

// Overwrites even Failed or Invalid, and neither clears the write-back mark nor calls the hook.
StatusRecord swap_status(WriteContext& wc, StreamStatus next) {
  return wc.status.exchange(make_status(std::move(next)));
}

bool is_status_initial(const WriteContext& wc) {
  const auto current = wc.status.load();
  return current && kind_of(*current) == StatusKind::Opened;
}

std::optional<RemoteObject> remote_object(const WriteContext& wc) {
  const auto current = wc.remote_object.load();
  if (!current) return std::nullopt;
  return *current;
}

// No object is stored as a null pointer, which remote_object reads back as none.
void set_remote_object(WriteContext& wc, std::optional<RemoteObject> object) {
  wc.remote_object.store(object ? std::make_shared<const RemoteObject>(std::move(*object))
                                : nullptr);
}

WriteCondition write_condition(const WriteContext& wc) {
  const auto remote = wc.remote_object.load();
  // A remote object under another key (the stream was renamed) says nothing of
  // the destination, which is then written as a new object.
  if (!remote || remote->key != *wc.key.snapshot())
    return WriteCondition{wc.no_overwrite || wc.etag_check, {}};
  // From here the object is known under the current key, so no_overwrite no longer counts: with
  // etag_check the write is tied to the known etag, otherwise it has no condition.
  if (wc.etag_check) return WriteCondition{false, remote->etag};
  return WriteCondition{false, {}};
}

// True when the attributes are newer than the last synchronised version, such as 2 against 1, and
// there is a remote object under the current key with no upload open.
bool needs_attr_sync(const WriteContext& wc) {
  const auto remote = wc.remote_object.load();
  if (!remote) return false;
  if (remote->key != *wc.key.snapshot()) return false;
  if (!wc.upload_id.snapshot()->empty()) return false;
  const auto attrs = wc.attributes.load();
  if (!attrs || !attrs->meta) return false;
  return attrs->version > wc.synced_attr_version.load();
}

// May be called early; the destructor's second call then finds no guard and leaves busy alone. A
// moved-from guard has a null wc_, so it does not clear the flag its successor relies on.
void OperationGuard::release() {
  if (!guard_) return;
  guard_.reset();
  if (wc_) wc_->busy.store(false);
}

boost::asio::awaitable<std::optional<OperationGuard>> lock_operation(
    std::shared_ptr<WriteContext> wc) {
  // Clears busy again when the wait fails or is abandoned.
  struct BusyReset {
    // A raw pointer is enough: the coroutine's parameter `wc` outlives this local.
    WriteContext* wc;
    bool armed = true;
    ~BusyReset() {
      if (armed) wc->busy.store(false);
    }
  } reset{wc.get()};
  wc->busy.store(true);
  auto guard = co_await wc->operation_lock.write();
  if (!guard) co_return std::nullopt;
  // The previous holder clears busy on release, which may have happened during the wait.
  wc->busy.store(true);
  // Disarmed before `wc` is moved out; from here the OperationGuard clears the flag.
  reset.armed = false;
  co_return OperationGuard(std::move(wc), std::move(*guard));
}

// Busy is set after the lock is won, so a failed try does not disturb the holder's flag.
std::optional<OperationGuard> try_lock_operation(std::shared_ptr<WriteContext> wc) {
  auto guard = wc->operation_lock.try_write();
  if (!guard) return std::nullopt;
  wc->busy.store(true);
  return OperationGuard(std::move(wc), std::move(*guard));
}

}  // namespace kivnativeclient_core::random_write_stream
