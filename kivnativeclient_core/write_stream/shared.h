// The state a write stream shares with its background tasks: the request, the
// failure state (abort reason and cancellation notifier), the last upload
// result, the multipart upload id and its uploaded parts, and the signal that
// decides between a single put and a multipart upload.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_core::write_stream {

// The user-metadata entry through which a completion is recognised later.
inline constexpr std::string_view kIdempotentIdKey = "nativeclient-idempotent-id";

// The stream's request, fixed at open.
struct WriterConfig {
  WriteOptions options;
  std::string bucket;
  std::string key;
  std::optional<ObjectMeta> meta;
  // The encryption of the existing object, for reading it back.
  std::optional<Sse> source_sse;
};

// The outcome of the last put, append or completion.
struct UploadResult {
  std::string etag;
  std::optional<std::uint32_t> crc32c;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  bool created = false;
};

struct UploadedPart {
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
};

// code: 0 undecided, 1 multipart required, 2 closing; fired: the first part's
// decision has been carried out. Each is set once, and only the setter wakes.
struct TaskSignal {
  std::atomic<std::uint8_t> code{0};
  std::atomic<std::uint8_t> fired{0};
  platform::async::Notify code_changed;
  platform::async::Notify fire_changed;
};

void signal_set_code(TaskSignal& signal, std::int8_t code);
void signal_fire(TaskSignal& signal);

// Waits until the code is set (its value) or `cancel` is notified (0). The
// caller registers `cancel` before it last finds the writer not aborted
// (ObjectWriterShared::cancel_registration), so an abort in between ends the
// wait instead of being missed.
boost::asio::awaitable<std::uint8_t> wait_code(std::shared_ptr<TaskSignal> signal,
                                               platform::async::Notified cancel);
// Waits until the signal fired (true) or `cancel` is notified (false), with
// `cancel` registered as for wait_code.
boost::asio::awaitable<bool> wait_fired(std::shared_ptr<TaskSignal> signal,
                                        platform::async::Notified cancel);

class ObjectWriterShared {
 public:
  ObjectWriterShared(std::shared_ptr<const WriterConfig> config, std::shared_ptr<KivClient> client,
                     std::shared_ptr<MetricsSink> metrics, UploadResult initial, bool enable_crc,
                     bool verify_crc64, bool use_append);

  const WriterConfig& config() const { return *config_; }
  const std::string& bucket() const { return config_->bucket; }
  const std::string& key() const { return config_->key; }
  const std::shared_ptr<KivClient>& client() const { return client_; }
  const std::shared_ptr<MetricsSink>& metrics() const { return metrics_; }
  const std::shared_ptr<platform::async::Notify>& cancel_notifier() const { return cancel_; }
  bool enable_crc() const { return enable_crc_; }

  // --- Failure state.
  bool is_aborted() const { return !abort_reason_.load()->empty(); }
  std::string abort_reason() const { return *abort_reason_.load(); }
  // The first non-empty reason wins; only its caller wakes the tasks, logs and
  // aborts the multipart upload. A failed abort request is logged and returned,
  // except a 404 (the upload is gone already): logged at INFO, a success.
  boost::asio::awaitable<KivResult<void>> abort_with_reason(std::string reason);
  // Records the reason without a request (a dropped stream); true when it won.
  bool mark_aborted(std::string reason);
  // Sends the abort of a multipart upload; a failure is logged and returned,
  // a 404 as in abort_with_reason.
  boost::asio::awaitable<KivResult<void>> abort_upload(std::string id);
  // A registration on the cancellation notifier, or none when already aborted.
  std::optional<platform::async::Notified> cancel_registration() const;
  boost::asio::awaitable<void> record_crc_mismatch();

  // --- Progress cells.
  std::shared_ptr<const UploadResult> load_upload_result() const { return last_upload_.load(); }
  void set_upload_result(std::int64_t size, std::uint64_t crc64,
                         std::optional<std::uint32_t> crc32c, std::string etag);
  std::string upload_id() const { return *upload_id_.load(); }
  void set_upload_id(std::string id);
  // Installs the id of a newly created upload unless the writer is aborted:
  // then the abort has not seen it and false tells the creator to abort it.
  bool publish_upload_id(std::string id);
  std::string idempotent_id() const { return *idempotent_id_.load(); }
  void renew_idempotent_id();
  bool crc64_check_enabled() const { return verify_crc64_.load(); }
  void disable_crc64_check() { verify_crc64_.store(false); }
  bool use_append() const { return use_append_.load(); }
  void switch_to_append() { use_append_.store(true); }

  // Part number → uploaded part; taken under `parts_mutex`.
  platform::async::AsyncMutex& parts_mutex() { return parts_mutex_; }
  std::map<std::int64_t, UploadedPart>& uploaded_parts() { return uploaded_parts_; }

  // Requests made and milliseconds spent in them.
  void count_request(std::int64_t start_ms);
  std::uint32_t request_count() const { return request_count_.load(); }
  std::uint64_t request_cost() const { return request_cost_.load(); }

 private:
  KivResult<void> report_abort_failure(const std::string& id, KivError error);

  std::shared_ptr<const WriterConfig> config_;
  std::shared_ptr<KivClient> client_;
  std::shared_ptr<MetricsSink> metrics_;
  const std::shared_ptr<const std::string> not_aborted_;
  platform::sync::SharedCell<const std::string> abort_reason_;
  std::shared_ptr<platform::async::Notify> cancel_;
  platform::sync::SharedCell<const UploadResult> last_upload_;
  platform::sync::SharedCell<const std::string> upload_id_;
  // Orders publish_upload_id against the abort's reading of the upload id.
  std::mutex publish_mutex_;
  platform::sync::SharedCell<const std::string> idempotent_id_;
  std::atomic<bool> verify_crc64_;
  const bool enable_crc_;
  std::atomic<bool> use_append_;
  platform::async::AsyncMutex parts_mutex_;
  std::map<std::int64_t, UploadedPart> uploaded_parts_;
  std::atomic<std::uint32_t> request_count_{0};
  std::atomic<std::uint64_t> request_cost_{0};
};

// Wall-clock milliseconds since the Unix epoch.
std::int64_t now_ms();

// Takes every uploaded part out: (number, etag) pairs in ascending part
// number order, with their total size; `sorted` keeps the whole records.
struct DrainedParts {
  std::vector<UploadedPart> parts;
  std::int64_t total = 0;
};
DrainedParts drain_uploaded_parts(std::map<std::int64_t, UploadedPart>& parts);
// The CRC-64 of the parts' bytes in part-number order, from their CRC-64s.
std::uint64_t combined_crc64(const std::vector<UploadedPart>& parts);

}  // namespace kivnativeclient_core::write_stream
