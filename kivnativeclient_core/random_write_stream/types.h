// The data of a random-write stream and of its parts: the stream, the state its
// parts share (WriteContext), the stream and part status records, the remote
// object and where a part's unwritten bytes come from. The operations on them
// are free functions in the other files of this folder and of the context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivnativeclient_core/common/buffer_pool.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_core/random_write_stream/covered_ranges.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/mutex.h"
#include "platform/async/notify.h"
#include "platform/async/rw_lock.h"
#include "platform/async/semaphore.h"
#include "platform/sync/shared_cell.h"

namespace kivnativeclient_core {
class KivClient;
}

namespace kivnativeclient_core::file_slot {
class FileSlot;
class FileSlotPool;
}  // namespace kivnativeclient_core::file_slot

namespace kivnativeclient_core::random_write_stream {

class LeftoverFiles;

// A point in time as seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  static Timestamp now();
  bool operator==(const Timestamp&) const = default;
};

// ---------------------------------------------------------------- stream status

// What a flush that ended a close produced; also the payload of Detached.
struct CloseResult {
  std::string etag;
  std::uint64_t size = 0;
  Timestamp closed_at;
  bool operator==(const CloseResult&) const = default;
};

struct StatusOpened {
  bool operator==(const StatusOpened&) const = default;
};
struct StatusClosed {
  CloseResult result;
  bool operator==(const StatusClosed&) const = default;
};
struct StatusDetached {
  CloseResult result;
  bool operator==(const StatusDetached&) const = default;
};
struct StatusFailed {
  std::string message;
  bool operator==(const StatusFailed&) const = default;
};
struct StatusInvalid {
  std::string message;
  bool operator==(const StatusInvalid&) const = default;
};
struct StatusPendingDelete {
  bool operator==(const StatusPendingDelete&) const = default;
};

// The variant's index is the status kind (0 Opened ... 5 PendingDelete).
using StreamStatus = std::variant<StatusOpened, StatusClosed, StatusDetached, StatusFailed,
                                  StatusInvalid, StatusPendingDelete>;
enum class StatusKind : std::uint8_t {
  Opened = 0,
  Closed = 1,
  Detached = 2,
  Failed = 3,
  Invalid = 4,
  PendingDelete = 5,
};
inline StatusKind kind_of(const StreamStatus& status) {
  return static_cast<StatusKind>(status.index());
}
// A status record is shared and replaced as a whole, never edited in place.
using StatusRecord = std::shared_ptr<const StreamStatus>;

// ---------------------------------------------------------------- remote side

// The object as last seen on the service.
struct RemoteObject {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
  bool operator==(const RemoteObject&) const = default;
};

// The object's metadata as the stream will write it, with a version that every
// change advances.
struct StreamAttrs {
  std::optional<ObjectMeta> meta;
  std::uint64_t version = 0;
};

// The write settings of the stream's whole-object writes, copies and uploads.
struct StoredWriteSettings {
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<std::string> canned_acl;
  std::optional<Sse> sse;
};

// What the caller knows of the object a stream is opened over (a head result).
struct OpenRequest {
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
  std::optional<ObjectMeta> meta;
  std::optional<std::string> storage_class;
  // False for a new object.
  bool exists = false;
};

// The condition a whole-object write, completion or copy of the stream carries.
struct WriteCondition {
  bool forbid_overwrite = false;
  // Empty: no if-match.
  std::string if_match;
  bool operator==(const WriteCondition&) const = default;
};

// Called after a failure mark with bucket, current key, number and stream id.
using FailureHook = std::function<void(const std::string& bucket, const std::string& key,
                                       std::int64_t number, const std::string& stream_id)>;
// Called with bucket, new key, old key, number and stream id.
using RenameHook = std::function<KivResult<void>(
    const std::string& bucket, const std::string& new_key, const std::string& old_key,
    std::int64_t number, const std::string& stream_id)>;

// A text replaced atomically as a whole; readers take a snapshot.
class SharedText {
 public:
  explicit SharedText(std::string text = {})
      : value_(std::make_shared<const std::string>(std::move(text))) {}
  std::shared_ptr<const std::string> snapshot() const { return value_.load(); }
  std::string get() const { return *value_.load(); }
  void set(std::string text) { value_.store(std::make_shared<const std::string>(std::move(text))); }

 private:
  platform::sync::SharedCell<const std::string> value_;
};

// ---------------------------------------------------------------- write context

// The handles a context gives every stream it opens. The client is held
// weakly: the client holds the context, which holds its streams.
struct SharedHandles {
  std::weak_ptr<KivClient> client;
  std::shared_ptr<MetricsSink> metrics;
  // The folder under which local part files go.
  std::string part_data_folder;
  std::shared_ptr<BufferPool> buffer_pool;
  std::shared_ptr<file_slot::FileSlotPool> file_slot_pool;
  std::shared_ptr<QuotaLimiter> write_quota;
  // Absent when the client shares no upload semaphore.
  std::shared_ptr<platform::async::Semaphore> shared_upload_semaphore;
  // Part files whose deletion failed, still counted in the write quota.
  std::shared_ptr<LeftoverFiles> leftover_files;
};

// The state a stream shares with all its parts.
struct WriteContext {
  std::string bucket;
  SharedText key;
  // The caller's number that completes the stream identity.
  std::int64_t number = 0;
  // Version-4 UUID text identifying this stream instance.
  std::string stream_id;
  StoredWriteSettings settings;
  // Encryption needed to read the object the stream was opened over.
  std::optional<Sse> source_sse;
  platform::sync::SharedCell<const StreamAttrs> attributes;
  // The attributes version the store holds.
  std::atomic<std::uint64_t> synced_attr_version{0};
  // The attributes version that went with the current multipart upload.
  std::atomic<std::uint64_t> upload_attr_version{0};
  // At least 1.
  std::int64_t part_size = 1;
  // Current length of the file; changed under the operation lock.
  std::atomic<std::int64_t> size{0};
  platform::sync::SharedCell<const StreamStatus> status;
  // Empty: no multipart upload.
  SharedText upload_id;
  // Version-7 UUID text sent as "nativeclient-idempotent-id".
  SharedText idempotent_id;
  platform::async::AsyncMutex upload_create_lock;
  std::shared_ptr<platform::async::AsyncRwLock> background_upload_lock =
      std::make_shared<platform::async::AsyncRwLock>();
  // Null: a new object not yet written.
  platform::sync::SharedCell<const RemoteObject> remote_object;
  // Held for writing by every operation that changes the stream.
  platform::async::AsyncRwLock operation_lock;
  // 0: none; else the milliseconds since the epoch of a write-back close request.
  std::atomic<std::uint64_t> writeback_close_mark{0};
  std::atomic<std::uint64_t> request_cost_ms{0};
  std::atomic<std::uint32_t> request_count{0};
  // Seconds since the epoch of the open or the last truncate.
  std::atomic<std::int64_t> last_activity{0};
  bool etag_check = false;
  bool no_overwrite = false;
  bool writeback_close_mode = false;
  bool uploaded_part_reads = false;
  std::atomic<bool> busy{false};
  std::atomic<bool> modified{false};
  FailureHook failure_hook;
  RenameHook rename_hook;

  SharedHandles handles;
  // How long a local write waits for write quota before it gives way.
  std::int64_t quota_wait_secs = 0;
  std::shared_ptr<platform::async::Semaphore> upload_semaphore;
  std::shared_ptr<platform::async::Notify> recycle_trigger;
  // First pause between completion attempts after a transient failure.
  std::chrono::milliseconds completion_backoff_base{100};
  // Bound of the retries after a yield for want of write quota; past it the
  // operation ends with "write quota exhausted".
  std::uint64_t max_quota_retries = 600;

  // The client, or "kiv client is closed" once it is gone.
  KivResult<std::shared_ptr<KivClient>> client_or_error() const;
  // Counts one finished request of the stream that took `elapsed_ms`, or
  // that started at `start`.
  void count_request(std::uint64_t elapsed_ms);
  void count_request_since(std::chrono::steady_clock::time_point start);
  StatusRecord status_snapshot() const { return status.load(); }
};

// "kiv://{bucket}/{key}#{number}": the key of the context's stream map.
std::string stream_identity(std::string_view bucket, std::string_view key, std::int64_t number);

// ---------------------------------------------------------------- parts

// Where bytes that were never written locally come from.
struct NoRemoteSource {
  bool operator==(const NoRemoteSource&) const = default;
};
struct RemoteObjectSource {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  bool operator==(const RemoteObjectSource&) const = default;
};
struct UploadedPartSource {
  std::string key;
  std::string upload_id;
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t size = 0;
  bool operator==(const UploadedPartSource&) const = default;
};
using RemoteDataSource = std::variant<NoRemoteSource, RemoteObjectSource, UploadedPartSource>;

// Local data in memory: a pooled buffer, its size reserved in the pool's quota
// while the part holds it.
struct MemoryData {
  PooledBuffer buffer;
  std::shared_ptr<BufferPool> pool;
};
// Local data in a private file.
struct FileData {
  std::string path;
  std::shared_ptr<file_slot::FileSlot> slot;
  // The ranges of the file that were written.
  CoveredRanges written;
  // Bytes of the write quota held for the file.
  std::int64_t reserved = 0;
};
// The local storage of one part; offsets are positions within the part.
using PartInnerData = std::variant<MemoryData, FileData>;

// The local state of a part, carried from status to status. Guarded by `lock`;
// a holder notifies `changed` when it releases the lock.
struct PartData {
  platform::async::AsyncRwLock lock;
  std::shared_ptr<platform::async::Notify> changed = std::make_shared<platform::async::Notify>();
  RemoteDataSource remote_source;
  // Offsets relative to the part's first byte that were written locally.
  CoveredRanges covered;
  // Offsets relative to the part's first byte that read as zeros.
  CoveredRanges zero_ranges;
  std::optional<PartInnerData> local;
};

// The modification counter and time a modified part carries.
struct Modification {
  std::uint32_t counter = 0;
  Timestamp at;
  bool operator==(const Modification&) const = default;
};

struct PartFailed {
  std::string message;
};
struct PartInitial {};
struct PartModified {
  Modification modification;
};
struct PartFlushed {
  Modification modification;
};
struct PartUploaded {
  std::string key;
  // Empty for an upload as a whole object.
  std::string upload_id;
  std::string etag;
  std::int64_t length = 0;
  Timestamp uploaded_at;
  Modification modification;
};
enum class PartKind : std::uint8_t {
  Failed = 0,
  Initial = 1,
  Modified = 2,
  Flushed = 3,
  Uploaded = 4
};

struct PartStatus {
  std::variant<PartFailed, PartInitial, PartModified, PartFlushed, PartUploaded> state;
  std::shared_ptr<PartData> data;
  PartKind kind() const { return static_cast<PartKind>(state.index()); }
};

// One part of a stream: `part_size` bytes starting at `first_offset`.
struct PartWriteStream {
  std::shared_ptr<WriteContext> write_context;
  std::int64_t part_number = 0;
  std::int64_t first_offset = 0;
  // Offset of the part's last possible byte, inclusive.
  std::int64_t last_offset = 0;
  // Guards `status`; absent status means an operation on the part was abandoned.
  platform::async::AsyncRwLock state_lock;
  std::optional<PartStatus> status;
};
using PartRef = std::shared_ptr<PartWriteStream>;

// ---------------------------------------------------------------- the stream

// A file of the object store written at arbitrary offsets.
struct RandomWriteStream {
  explicit RandomWriteStream(std::shared_ptr<WriteContext> context)
      : write_context(std::move(context)) {}
  // Logs the stream's request count and cost to the audit target.
  ~RandomWriteStream();
  RandomWriteStream(const RandomWriteStream&) = delete;
  RandomWriteStream& operator=(const RandomWriteStream&) = delete;

  std::shared_ptr<WriteContext> write_context;
  // Guards `parts` and `highest_part_number`; never held across a wait.
  mutable std::shared_mutex part_map_mutex;
  std::unordered_map<std::int64_t, PartRef> parts;
  std::int64_t highest_part_number = 0;
};
using StreamRef = std::shared_ptr<RandomWriteStream>;

// Marks the stream failed ("cancel-safety: {label} was cancelled or panicked")
// when dropped before `finish()`: a part step it guards was abandoned half-way.
class CancelSafetyGuard {
 public:
  CancelSafetyGuard(std::shared_ptr<WriteContext> target, std::string label)
      : target_(std::move(target)), label_(std::move(label)) {}
  ~CancelSafetyGuard();
  CancelSafetyGuard(const CancelSafetyGuard&) = delete;
  CancelSafetyGuard& operator=(const CancelSafetyGuard&) = delete;
  void finish() { finished_ = true; }

 private:
  std::shared_ptr<WriteContext> target_;
  std::string label_;
  bool finished_ = false;
};

// The third outcome of a part operation beside success and an error: a local
// write found no write quota and gave way so that local data can be recycled.
struct YieldForGC {
  bool operator==(const YieldForGC&) const = default;
};
inline constexpr std::string_view kYieldForGCText = "YieldForGC";

// Fresh UUID texts, hyphenated lower case: random (version 4) and time-ordered (version 7).
std::string uuid_v4();
std::string uuid_v7();

}  // namespace kivnativeclient_core::random_write_stream
