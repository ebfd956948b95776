/*
 * Holds the state that the tasks of one object writer share, and the signals they wait on. An
 * abort is decided once by mark_aborted, which stores the reason and wakes the waiters;
 * publish_upload_id and abort_with_reason then use publish_mutex_ to settle who cleans up the
 * upload. Waiters register before they check the state, so a change in between is not lost. The
 * remaining helpers keep request figures and gather uploaded parts with their combined CRC-64.
 */
#include "kivnativeclient_core/write_stream/shared.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::write_stream {
namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::write_stream";

// Waits for `flag` to become non-zero, or for `cancelled` (0).
boost::asio::awaitable<std::uint8_t> wait_flag(std::shared_ptr<TaskSignal> signal, bool code,
                                               platform::async::Notified cancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // Registering before the load matters: a value set between the two still wakes the wait below.
    // In the reverse order that notification would be missed and the task could sleep on.
    auto changed = code ? signal->code_changed.registration() : signal->fire_changed.registration();
    const std::uint8_t value = code ? signal->code.load() : signal->fired.load();
    // Checked before the cancellation, so a value that is already set wins when both have
    // happened.
    if (value != 0) co_return value;
    if (cancelled.is_notified()) co_return 0;
    // Either event merely wakes the loop, which then reads the state again to decide.
    co_await (changed.wait() || cancelled.wait());
  }
}

}  // namespace

void signal_set_code(TaskSignal& signal, std::int8_t code) {
  // 0 stands for no code yet and is what wait_code returns on cancellation, so zero and negative
  // codes are ignored.
  if (code <= 0) return;
  std::uint8_t expected = 0;
  // The first code stays: after 3, a later 5 changes nothing and wakes nobody.
  if (signal.code.compare_exchange_strong(expected, static_cast<std::uint8_t>(code)))
    signal.code_changed.notify_waiters();
}

void signal_fire(TaskSignal& signal) {
  std::uint8_t expected = 0;
  if (signal.fired.compare_exchange_strong(expected, 1)) signal.fire_changed.notify_waiters();
}

boost::asio::awaitable<std::uint8_t> wait_code(std::shared_ptr<TaskSignal> signal,
                                               platform::async::Notified cancel) {
  co_return co_await wait_flag(std::move(signal), true, std::move(cancel));
}

boost::asio::awaitable<bool> wait_fired(std::shared_ptr<TaskSignal> signal,
                                        platform::async::Notified cancel) {
  // False means the wait was cancelled before the signal fired.
  co_return co_await wait_flag(std::move(signal), false, std::move(cancel)) != 0;
}

std::int64_t now_ms() {
  // Wall-clock time, which can be set back between two calls; count_request allows for that.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// abort_reason_ starts with the very pointer held in not_aborted_, which mark_aborted expects to
// replace. not_aborted_ must therefore be initialized first.
ObjectWriterShared::ObjectWriterShared(std::shared_ptr<const WriterConfig> config,
                                       std::shared_ptr<KivClient> client,
                                       std::shared_ptr<MetricsSink> metrics, UploadResult initial,
                                       bool enable_crc, bool verify_crc64, bool use_append)
    : config_(std::move(config)),
      client_(std::move(client)),
      metrics_(std::move(metrics)),
      not_aborted_(std::make_shared<const std::string>()),
      abort_reason_(not_aborted_),
      cancel_(std::make_shared<platform::async::Notify>()),
      last_upload_(std::make_shared<const UploadResult>(std::move(initial))),
      upload_id_(std::make_shared<const std::string>()),
      idempotent_id_(std::make_shared<const std::string>(kiv_client::uuid_v7())),
      verify_crc64_(verify_crc64),
      enable_crc_(enable_crc),
      use_append_(use_append) {}

bool ObjectWriterShared::mark_aborted(std::string reason) {
  if (reason.empty()) reason = "user cancel";
  // Of several concurrent callers one succeeds, and its reason is kept; the others get false.
  if (!abort_reason_.compare_exchange(not_aborted_,
                                      std::make_shared<const std::string>(std::move(reason))))
    return false;
  // Notifies after the reason is stored, so a woken waiter already finds the writer aborted.
  cancel_->notify_waiters();
  return true;
}

boost::asio::awaitable<KivResult<void>> ObjectWriterShared::abort_with_reason(std::string reason) {
  if (reason.empty()) reason = "user cancel";
  const std::string text = reason;
  // A repeated abort reports success at once, without waiting for the first one's request or
  // learning its result.
  if (!mark_aborted(std::move(reason))) co_return KivResult<void>{};
  platform::log::warn(kTarget, "[write_stream] abort due to {}, bucket {}, key {}", text, bucket(),
                      key());
  // The id is copied out so that the mutex is released before the request below suspends; a
  // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
  // locked it.
  std::string id;
  {
    // An upload id published before the abort is seen here; a later one is
    // never published (publish_upload_id), so each upload is aborted once.
    std::lock_guard lock(publish_mutex_);
    id = upload_id();
  }
  if (id.empty()) co_return KivResult<void>{};
  auto aborted = co_await client_->abort_multipart_upload_async(bucket(), key(), id);
  if (aborted) {
    set_upload_id("");
    co_return KivResult<void>{};
  }
  // The upload id stays: only a confirmed abort forgets it.
  co_return report_abort_failure(id, std::move(aborted.error()));
}

// Works on the caller's id and leaves the published one untouched, which suits an id that
// publish_upload_id refused and abort_with_reason therefore never sees.
boost::asio::awaitable<KivResult<void>> ObjectWriterShared::abort_upload(std::string id) {
  auto aborted = co_await client_->abort_multipart_upload_async(bucket(), key(), id);
  if (aborted) co_return KivResult<void>{};
  co_return report_abort_failure(id, std::move(aborted.error()));
}

KivResult<void> ObjectWriterShared::report_abort_failure(const std::string& id, KivError error) {
  const auto* server = error.server();
  // An error without a server part must have a client part, since that is dereferenced unchecked.
  const std::string message = server ? server->message : error.client()->message;
  // A 404 means the upload is gone already, which is what the abort wanted.
  const bool gone = server && server->status_code == 404;
  platform::log::log(gone ? platform::log::Level::Info : platform::log::Level::Warn, kTarget,
                     "[write_stream] abort multipart upload in bucket {} with key {} failed, "
                     "upload id {}, {}",
                     bucket(), key(), id, message);
  if (gone) return KivResult<void>{};
  return std::unexpected(std::move(error));
}

bool ObjectWriterShared::publish_upload_id(std::string id) {
  std::lock_guard lock(publish_mutex_);
  // The check and the store share one lock with the read in abort_with_reason. If publishing comes
  // first, the abort finds the id; if the abort is marked first, this returns false and the new
  // upload is left to the caller to abort.
  if (is_aborted()) return false;
  set_upload_id(std::move(id));
  return true;
}

std::optional<platform::async::Notified> ObjectWriterShared::cancel_registration() const {
  // Registers first and checks second. An abort before the check gives an absent result, and one
  // after it notifies the registration, so neither case is missed.
  auto registration = cancel_->registration();
  if (is_aborted()) return std::nullopt;
  return registration;
}

boost::asio::awaitable<void> ObjectWriterShared::record_crc_mismatch() {
  const MetricLabel labels[] = {{"bucket", bucket()}};
  co_await metrics_->counter("kivclient.write.mismatch.crc", 1, labels);
}

void ObjectWriterShared::set_upload_result(std::int64_t size, std::uint64_t crc64,
                                           std::optional<std::uint32_t> crc32c, std::string etag) {
  // The whole record is replaced in one store, so a reader does not see the size of one result
  // with the checksum of another.
  last_upload_.store(std::make_shared<const UploadResult>(
      UploadResult{std::move(etag), crc32c, size, crc64, true}));
}

void ObjectWriterShared::set_upload_id(std::string id) {
  upload_id_.store(std::make_shared<const std::string>(std::move(id)));
}

void ObjectWriterShared::renew_idempotent_id() {
  idempotent_id_.store(std::make_shared<const std::string>(kiv_client::uuid_v7()));
}

void ObjectWriterShared::count_request(std::int64_t start_ms) {
  request_count_.fetch_add(1);
  // If the clock went back, say from 1000 to 990, the difference of -10 is raised to 0; converted
  // to unsigned as it is, it would add a huge cost.
  request_cost_.fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms() - start_ms, 0)));
}

DrainedParts drain_uploaded_parts(std::map<std::int64_t, UploadedPart>& parts) {
  DrainedParts drained;
  drained.parts.reserve(parts.size());
  // The map iterates by ascending part number, whatever order the uploads finished in, and
  // combined_crc64 depends on that order.
  for (auto& [number, part] : parts) {
    drained.total += part.size;
    drained.parts.push_back(std::move(part));
  }
  // The entries have been moved from, so they must not stay behind for another drain.
  parts.clear();
  return drained;
}

std::uint64_t combined_crc64(const std::vector<UploadedPart>& parts) {
  // Folds the parts from left to right, using the size of each to append its checksum to that of
  // the bytes before it. Swapping two parts generally changes the result; an empty list gives 0.
  std::uint64_t combined = 0;
  for (const auto& part : parts)
    combined = common::crc64_combine(combined, part.crc64, static_cast<std::uint64_t>(part.size));
  return combined;
}

}  // namespace kivnativeclient_core::write_stream
