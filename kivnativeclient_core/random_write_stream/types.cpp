/*
 * Implements the small shared operations of the stream types: reading the clock, reaching the
 * client, tallying requests and building identities. A stream's parts share its write context, so
 * the tallies add up there and are logged when the stream is destroyed. A guard dropped before it
 * is finished marks that same context failed.
 */
#include "kivnativeclient_core/random_write_stream/types.h"

#include <fmt/format.h>

#include <chrono>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/metrics/audit_target.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream {

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Both fields derive from one clock reading, so they always agree: 1.25 s gives secs 1 and nanos
  // 250000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return Timestamp{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

KivResult<std::shared_ptr<KivClient>> WriteContext::client_or_error() const {
  // The returned strong pointer keeps the client alive for as long as the caller holds it.
  auto held = handles.client.lock();
  if (!held) return orv_kiv_sdk::fail("kiv client is closed");
  return held;
}

void WriteContext::count_request(std::uint64_t elapsed_ms) {
  // Relaxed order is enough because the tallies publish no other data; a reader may see one
  // counter updated before the other.
  request_count.fetch_add(1, std::memory_order_relaxed);
  request_cost_ms.fetch_add(elapsed_ms, std::memory_order_relaxed);
}

void WriteContext::count_request_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  count_request(static_cast<std::uint64_t>(elapsed.count()));
}

std::string stream_identity(std::string_view bucket, std::string_view key, std::int64_t number) {
  return fmt::format("kiv://{}/{}#{}", bucket, key, number);
}

RandomWriteStream::~RandomWriteStream() {
  if (!write_context) return;
  const auto& wc = *write_context;
  platform::log::info(metrics::audit_target(),
                      "[random_read_write_stream] write stream dropped, bucket: {}, key: {}, "
                      "request count: {}, request_cost: {} ms, id: {}",
                      wc.bucket, wc.key.get(), wc.request_count.load(), wc.request_cost_ms.load(),
                      wc.stream_id);
}

CancelSafetyGuard::~CancelSafetyGuard() {
  // A null target has nothing to mark, so the guard then does nothing.
  if (finished_ || !target_) return;
  mark_failed(*target_, fmt::format("cancel-safety: {} was cancelled or panicked", label_));
}

std::string uuid_v4() { return kiv_client::uuid_v4(); }

std::string uuid_v7() { return kiv_client::uuid_v7(); }

}  // namespace kivnativeclient_core::random_write_stream
