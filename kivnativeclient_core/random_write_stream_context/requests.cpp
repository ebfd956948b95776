// The requests a stream makes through its context that need no local part
// data: the upload permit, an empty put, whole-object and part copies, the
// attribute sync, and the pause between retries after a yield.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/async/time.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {

using Clock = std::chrono::steady_clock;

// An absent snapshot gives no metadata at all, which differs from sending an empty set.
std::optional<ObjectMeta> meta_of(const std::shared_ptr<const rws::StreamAttrs>& attrs) {
  if (!attrs) return std::nullopt;
  return attrs->meta;
}

}  // namespace

// With no shared semaphore the wait is on the stream's own one. Otherwise both are raced and the
// permit comes from whichever grants it, so a stream can go on while the shared semaphore is
// exhausted.
boost::asio::awaitable<UploadPermit> RandomWriteStreamContext::acquire_upload_permit(
    const rws::WriteContext& wc) {
  if (!wc.handles.shared_upload_semaphore)
    co_return co_await common::acquire_permit(wc.upload_semaphore);
  auto raced =
      co_await common::race_permits_select(wc.handles.shared_upload_semaphore, wc.upload_semaphore);
  co_return std::move(raced.permit);
}

// Doubles from 5 ms: counter 4 gives 80 ms, and counter 5 would give 160 ms but is capped at 100.
// The exponent is limited to 5 because the counter can reach UINT64_MAX, and a shift that wide is
// undefined.
std::chrono::milliseconds RandomWriteStreamContext::backoff_delay(std::uint64_t counter) {
  return std::min(
      std::chrono::milliseconds(5) * (std::int64_t{1} << std::min<std::uint64_t>(counter, 5)),
      std::chrono::milliseconds(100));
}

// Doubles from `base` up to a hundred times `base`. With a base of 100 ms, attempt 6 waits 6,400
// ms, while attempt 7 would wait 12,800 ms and is cut to 10,000.
std::chrono::milliseconds RandomWriteStreamContext::completion_delay(std::chrono::milliseconds base,
                                                                     std::uint64_t attempt) {
  // Shifting at most 7 places keeps the product far from overflow.
  const auto cap = base * 100;
  return std::min(base * (std::int64_t{1} << std::min<std::uint64_t>(attempt, 7)), cap);
}

// Despite its name this overload does not pause: it only wakes one waiter on the recycle trigger,
// if the stream has a trigger.
boost::asio::awaitable<void> RandomWriteStreamContext::backoff_sleep(const rws::WriteContext& wc) {
  if (wc.recycle_trigger) wc.recycle_trigger->notify_one();
  co_return;
}

boost::asio::awaitable<void> RandomWriteStreamContext::backoff_sleep(const rws::WriteContext& wc,
                                                                     std::uint64_t& counter) {
  // The wake-up comes before the pause, so that the recycle can use that time to free resources.
  co_await backoff_sleep(wc);
  const auto delay = backoff_delay(counter);
  // The counter stops at its maximum; wrapping to 0 would bring the pauses back to 5 ms.
  if (counter != UINT64_MAX) ++counter;
  co_await platform::async::sleep(delay);
}

boost::asio::awaitable<KivResult<WrittenObject>> RandomWriteStreamContext::put_object(
    std::shared_ptr<rws::WriteContext> wc, std::string if_match, bool forbid_overwrite) {
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto start = Clock::now();
  auto options = build_write_options(*wc, forbid_overwrite, if_match);
  // The metadata sent and the version marked as synced both come from this snapshot, so attributes
  // stored during the request remain unsynced.
  const auto attrs = wc->attributes.load();
  const auto key = wc->key.get();
  // Arguments live in locals: g++ 12 destroys temporaries of a co_await twice.
  ByteChunks content;
  auto meta = meta_of(attrs);
  auto put = co_await (*client)->put_object_from_buffer_async(
      wc->bucket, key, std::move(content), 0, std::move(options), std::move(meta));
  wc->count_request_since(start);
  if (!put) {
    platform::log::error(
        kLogTarget, "[random_read_write_stream] put object in bucket {} with key {} failed, {}",
        wc->bucket, wc->key.get(), rws::error_text(put.error()));
    co_return std::unexpected(std::move(put.error()));
  }
  // Without attributes nothing was sent, so the synced version is left as it was.
  if (attrs) wc->synced_attr_version.store(attrs->version);
  co_return WrittenObject{key, put->etag, put->crc64};
}

// Copies a whole object within the stream's bucket onto the stream's current key. `condition`
// guards the target, while `source_etag` guards the source against having changed.
boost::asio::awaitable<KivResult<WrittenObject>> RandomWriteStreamContext::copy_object(
    std::shared_ptr<rws::WriteContext> wc, std::string source_key, std::string source_etag,
    rws::WriteCondition condition) {
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto start = Clock::now();
  auto options = build_write_options(*wc, condition.forbid_overwrite, condition.if_match);
  const auto attrs = wc->attributes.load();
  const auto key = wc->key.get();
  std::optional<std::string> source_if_match;
  // An empty etag means no condition on the source, not a condition on an empty etag.
  if (!source_etag.empty()) source_if_match = std::move(source_etag);
  std::optional<std::string> directive;
  auto meta = meta_of(attrs);
  auto source_sse = wc->source_sse;
  auto copied = co_await (*client)->copy_object_async(
      wc->bucket, key, wc->bucket, std::move(source_key), std::move(source_if_match),
      std::move(directive), std::move(options), std::move(meta), std::move(source_sse));
  wc->count_request_since(start);
  if (!copied) {
    platform::log::error(
        kLogTarget, "[random_read_write_stream] copy object in bucket {} with key {} failed, {}",
        wc->bucket, wc->key.get(), rws::error_text(copied.error()));
    co_return std::unexpected(std::move(copied.error()));
  }
  if (attrs) wc->synced_attr_version.store(attrs->version);
  // No checksum is taken from a copy's answer, so crc64 is reported as 0.
  co_return WrittenObject{key, copied->etag, 0};
}

boost::asio::awaitable<KivResult<WrittenObject>> RandomWriteStreamContext::upload_part_copy(
    std::shared_ptr<rws::WriteContext> wc, std::string upload_id, std::int64_t part_number,
    std::string source_key, std::int64_t first_offset, std::int64_t length,
    std::string source_if_match) {
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto start = Clock::now();
  // Both ends of an HTTP byte range are inclusive, hence the -1: offset 8 with length 4 gives
  // "bytes=8-11". The length must be at least 1, since 0 would put the end before the start.
  auto range = fmt::format("bytes={}-{}", first_offset, first_offset + length - 1);
  const auto key = wc->key.get();
  std::optional<std::string> if_match;
  if (!source_if_match.empty()) if_match = std::move(source_if_match);
  std::optional<std::string> copy_range = std::move(range);
  auto sse = wc->settings.sse;
  auto source_sse = wc->source_sse;
  auto copied = co_await (*client)->upload_part_copy_async(
      wc->bucket, key, wc->bucket, std::move(source_key), upload_id, part_number,
      std::move(copy_range), std::move(if_match), std::move(sse), std::move(source_sse));
  wc->count_request_since(start);
  if (!copied) {
    platform::log::error(kLogTarget,
                         "[random_read_write_stream] upload part copy in bucket {} with key {} "
                         "failed, upload id {}, part number {}, {}",
                         wc->bucket, wc->key.get(), upload_id, part_number,
                         rws::error_text(copied.error()));
    co_return std::unexpected(std::move(copied.error()));
  }
  co_return WrittenObject{key, copied->etag, 0};
}

boost::asio::awaitable<KivResult<void>> RandomWriteStreamContext::set_object_meta(
    std::shared_ptr<rws::WriteContext> wc) {
  if (!rws::needs_attr_sync(*wc)) co_return KivResult<void>{};
  // An unusable client is reported here, before any waiting for a permit.
  if (auto client = wc->client_or_error(); !client)
    co_return std::unexpected(std::move(client.error()));
  auto permit = co_await acquire_upload_permit(*wc);
  // The permit lives in this coroutine's frame, so it stays held until the request has finished.
  co_return co_await set_object_meta_under(std::move(wc), permit);
}

// For callers that already hold an upload permit; going through set_object_meta would make them
// wait for a second one. The permit parameter is not read and only makes the caller show that it
// has one.
boost::asio::awaitable<KivResult<void>> RandomWriteStreamContext::set_object_meta_under(
    std::shared_ptr<rws::WriteContext> wc, const UploadPermit& /*permit*/) {
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // An upload may have opened or the attributes been written while waiting.
  const auto attrs = wc->attributes.load();
  if (!rws::needs_attr_sync(*wc) || !attrs || !attrs->meta) co_return KivResult<void>{};
  std::optional<std::string> version_id;
  auto meta = *attrs->meta;
  auto written = co_await (*client)->set_object_meta_async(wc->bucket, wc->key.get(),
                                                           std::move(version_id), std::move(meta));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Records the version that was sent, not the newest one, so attributes stored during the request
  // still count as needing a sync.
  wc->synced_attr_version.store(attrs->version);
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core::random_write_stream_context
