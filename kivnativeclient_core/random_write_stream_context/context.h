// RandomWriteStreamContext: the client's home of random-write streams. It keeps
// the open streams under their identity, the replaced and failed ones until they
// are aborted, the settings and shared handles every stream copies at open, the
// requests a stream makes through it, and the background flush and recycle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/types.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/notify.h"
#include "platform/async/semaphore.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace rws = kivnativeclient_core::random_write_stream;

// Module path of the context's service records.
inline constexpr std::string_view kLogTarget = "kivnativeclient_core::random_write_stream_context";

// The context's settings; the client fixes the background values.
struct ContextSettings {
  // At least 1.
  std::int64_t part_size = 8 * 1024 * 1024;
  rws::StoredWriteSettings write_settings;
  std::optional<ObjectMeta> meta;
  bool etag_check = false;
  bool no_overwrite = false;
  bool writeback_close_mode = false;
  bool uploaded_part_reads = false;
  std::int64_t background_flush_interval_secs = 30;
  std::int64_t background_flush_max_tasks = 100;
  std::int64_t background_recycle_interval_secs = 30;
  std::int64_t background_recycle_idle_secs = 60;
  // Concurrent requests of the context's streams.
  std::int64_t upload_tasks = 8;
  // How long a local write waits for write quota before it gives way.
  std::int64_t quota_wait_secs = 1;
  // Bound of the retries after a yield for want of write quota (truncate,
  // shutdown): past it the operation ends with "write quota exhausted".
  std::uint64_t max_quota_retries = 600;
  // First pause between completion attempts after a transient failure.
  std::chrono::milliseconds completion_backoff_base{100};
};

using ContextHandles = rws::SharedHandles;

// A stream handed out by open_write_stream.
struct OpenedStream {
  rws::StreamRef stream;
  std::optional<rws::RemoteObject> remote_object;
  bool reused = false;
};

struct CompletedPart {
  std::int64_t part_number = 0;
  std::string etag;
};

// The object a put, completion or copy produced.
struct WrittenObject {
  std::string key;
  std::string etag;
  std::uint64_t crc64 = 0;
};

// An upload permit; it returns to its semaphore when dropped.
using UploadPermit = std::optional<platform::async::OwnedPermit>;

class RandomWriteStreamContext : public RandomWriteContextHandle,
                                 public std::enable_shared_from_this<RandomWriteStreamContext> {
  struct Passkey {};

 public:
  RandomWriteStreamContext(Passkey, ContextSettings settings, ContextHandles handles);
  static std::shared_ptr<RandomWriteStreamContext> create(ContextSettings settings,
                                                          ContextHandles handles);
  ~RandomWriteStreamContext() override;

  // --- Streams (open.cpp).
  // Fails with "RandomWriteStreamContext is closed" after close.
  KivResult<OpenedStream> open_write_stream(const std::string& bucket, const std::string& key,
                                            std::int64_t number, const rws::OpenRequest& request);
  // The registered stream under `identity` when it may be reused; the caller
  // holds the stream map's lock.
  std::optional<OpenedStream> find_open_stream(const std::string& identity,
                                               const rws::OpenRequest& request) const;

  // --- Hooks the write contexts call (context.cpp).
  // Moves a failed or invalid stream from the stream map to the invalid-stream map.
  void on_stream_failed(const std::string& bucket, const std::string& key, std::int64_t number,
                        const std::string& stream_id);
  // Moves a stream to the identity of its new key; "new key {} already exists".
  KivResult<void> on_stream_renamed(const std::string& bucket, const std::string& new_key,
                                    const std::string& old_key, std::int64_t number,
                                    const std::string& stream_id);
  rws::FailureHook failure_hook();
  rws::RenameHook rename_hook();
  // A write context filled with the context's settings and shared handles.
  std::shared_ptr<rws::WriteContext> new_write_context(const std::string& bucket,
                                                       const std::string& key, std::int64_t number);

  // --- Requests of a stream (requests.cpp, multipart.cpp).
  static boost::asio::awaitable<UploadPermit> acquire_upload_permit(const rws::WriteContext& wc);
  static boost::asio::awaitable<KivResult<void>> create_multipart_upload(
      std::shared_ptr<rws::WriteContext> wc);
  static boost::asio::awaitable<KivResult<WrittenObject>> complete_multipart_upload(
      std::shared_ptr<rws::WriteContext> wc, std::vector<CompletedPart> parts,
      std::int64_t total_size, rws::WriteCondition condition);
  static boost::asio::awaitable<KivResult<void>> abort_multipart_upload(
      std::shared_ptr<rws::WriteContext> wc);
  // Writes an empty object under the current key.
  static boost::asio::awaitable<KivResult<WrittenObject>> put_object(
      std::shared_ptr<rws::WriteContext> wc, std::string if_match, bool forbid_overwrite);
  // Copies the whole `source_key` onto the current key; the source is guarded
  // by `source_etag` (empty: unguarded), the destination by `condition`.
  static boost::asio::awaitable<KivResult<WrittenObject>> copy_object(
      std::shared_ptr<rws::WriteContext> wc, std::string source_key, std::string source_etag,
      rws::WriteCondition condition);
  // Uploads part `part_number` as a copy of bytes [first, first + length) of
  // `source_key`, guarded by `source_if_match` (empty: unguarded).
  static boost::asio::awaitable<KivResult<WrittenObject>> upload_part_copy(
      std::shared_ptr<rws::WriteContext> wc, std::string upload_id, std::int64_t part_number,
      std::string source_key, std::int64_t first_offset, std::int64_t length,
      std::string source_if_match);
  // Writes the stream's attributes when they need a synchronisation; the
  // caller holds the stream's operation lock.
  static boost::asio::awaitable<KivResult<void>> set_object_meta(
      std::shared_ptr<rws::WriteContext> wc);
  // The same under an upload permit the caller already holds, which the write
  // then counts against: a second permit taken while holding one could wait
  // for ever once tasks like it hold all the permits.
  static boost::asio::awaitable<KivResult<void>> set_object_meta_under(
      std::shared_ptr<rws::WriteContext> wc, const UploadPermit& permit);
  // Wakes one waiter of the stream's wake-up notifier (the recycle trigger,
  // so that a pass may free what the retry waits for; with nobody waiting
  // the next wait passes), then sleeps 5 ms << min(counter, 5), at most
  // 100 ms, and counts the retry. Without a counter it only wakes.
  static boost::asio::awaitable<void> backoff_sleep(const rws::WriteContext& wc,
                                                    std::uint64_t& counter);
  static boost::asio::awaitable<void> backoff_sleep(const rws::WriteContext& wc);
  static std::chrono::milliseconds backoff_delay(std::uint64_t counter);
  // min(base x 2^attempt, 100 x base): the pause before completion attempt `attempt` + 1.
  static std::chrono::milliseconds completion_delay(std::chrono::milliseconds base,
                                                    std::uint64_t attempt);

  // --- Life cycle.
  // Stops both background tasks, aborts the replaced, failed and pending-delete
  // streams and closes and invalidates every other one. Only the first call works.
  boost::asio::awaitable<void> close();
  boost::asio::awaitable<void> close(bool clean_temp_folder) override;
  bool is_closed() const { return closed_.load(); }
  bool kept_local_data() const override { return kept_local_data_.load(); }

  // --- Background tasks (background_*.cpp). Periods are settable for tests.
  void start_background_recycle(std::chrono::milliseconds interval,
                                platform::async::CancellationToken token, std::chrono::seconds idle,
                                std::chrono::seconds min_force_idle);
  void start_background_flush(std::chrono::milliseconds interval,
                              platform::async::CancellationToken token, std::int64_t max_tasks);

  // --- Fields the streams' operations read.
  const ContextSettings& settings() const { return settings_; }
  const ContextHandles& handles() const { return handles_; }
  std::int64_t part_size() const { return settings_.part_size; }
  const platform::async::CancellationToken& cancel_token() const { return cancel_; }
  const std::shared_ptr<platform::async::Notify>& recycle_trigger() const {
    return recycle_trigger_;
  }
  const std::shared_ptr<platform::async::Semaphore>& upload_semaphore() const {
    return upload_semaphore_;
  }

  // The stream map, guarded by `streams_mutex`.
  mutable std::shared_mutex streams_mutex;
  std::unordered_map<std::string, rws::StreamRef> streams;
  // The replaced, failed and invalid streams awaiting their abort, keyed by
  // (identity, a fresh UUID); locked inside `streams_mutex` when both are held.
  mutable std::mutex invalid_streams_mutex;
  std::map<std::pair<std::string, std::string>, rws::StreamRef> invalid_streams;

  // Deletes the part files whose deletion failed before, giving their quota back.
  boost::asio::awaitable<void> retry_leftover_files();

  // Copies out every stream of the stream map (for the background passes).
  std::vector<rws::StreamRef> stream_snapshot() const;

  // Takes a closed stream that nobody will write again out of the stream map
  // at once, as the background recycle does after the idle time: it turns
  // Detached. False, with nothing changed, when the stream is not its
  // identity's entry, is neither Closed nor Detached, or is in use.
  bool remove_closed_stream(const rws::StreamRef& stream);

 private:
  const ContextSettings settings_;
  const ContextHandles handles_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> kept_local_data_{false};
  platform::async::CancellationToken cancel_;
  std::shared_ptr<platform::async::Notify> recycle_trigger_;
  std::shared_ptr<platform::async::Semaphore> upload_semaphore_;
  std::mutex flush_task_mutex_;
  std::optional<platform::async::JoinHandle<void>> flush_task_;
  std::mutex recycle_task_mutex_;
  std::optional<platform::async::JoinHandle<void>> recycle_task_;
};

using ContextRef = std::shared_ptr<RandomWriteStreamContext>;

// Write options of the stream's stored settings with the given condition:
// if-match only for a non-empty text, no redirect location and no part size.
WriteOptions build_write_options(const rws::WriteContext& wc, bool forbid_overwrite,
                                 const std::string& if_match);

}  // namespace kivnativeclient_core::random_write_stream_context
