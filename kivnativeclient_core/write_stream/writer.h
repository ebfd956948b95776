// WriteStream: one object written in order through parts that background
// tasks stage and upload (a single put, a multipart upload or appends). Its
// blocking entries run on the client's runtime; every operation holds the
// stream's state lock for its whole run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivnativeclient_core/common/buffer_pool.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_core/write_stream/pending_upload.h"
#include "kivnativeclient_core/write_stream/shared.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/async/semaphore.h"

namespace kivnativeclient_core::write_stream {

// What the caller knows of the object a stream continues.
struct EtagSize {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
};

struct OpenArgs {
  WriterConfig config;
  std::optional<EtagSize> etag_size;
  // The requested part size; below 1 gives 8 MiB, above 5 GiB is capped.
  std::int64_t part_size = 0;
  // Concurrent part uploads of this stream; below 1 gives 3.
  std::int64_t upload_task_count = 0;
  // Completion attempts are 0 ..= this; a negative count is refused.
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  // The existing content is carried over without asking whether it can be appended to.
  bool force_copy = false;
  std::optional<std::string> temp_folder;
  std::shared_ptr<QuotaLimiter> write_quota;
  std::shared_ptr<KivClient> client;
};

// Copies `count` of the caller's bytes, starting at `from`, to `into` (room
// for them in a part buffer); false when they could not be read (the write
// then fails).
using CopyBytes = std::function<bool(std::size_t from, std::size_t count, std::uint8_t* into)>;

// What a close answers once a finish has handed the upload over unfinished.
inline constexpr std::string_view kCloseOnFinished = "close on finished object writer";

inline constexpr std::int64_t kDefaultPartSize = 8388608;
inline constexpr std::int64_t kMaxPartSize = 5368709120;
inline constexpr std::int64_t kMaxParts = 10000;

// The part size a request gives.
std::int64_t effective_part_size(std::int64_t requested);

class WriteStream : public std::enable_shared_from_this<WriteStream> {
  struct Passkey {};

 public:
  struct State;

  WriteStream(Passkey, std::shared_ptr<ObjectWriterShared> shared, std::unique_ptr<State> state,
              std::int64_t start_offset);
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Opens the stream and starts its two tasks; nothing survives a failure.
  static boost::asio::awaitable<KivResult<std::shared_ptr<WriteStream>>> open(OpenArgs args);

  // --- Blocking entries (from threads outside the runtime).
  KivResult<std::uint64_t> write(std::span<const std::uint8_t> data);
  // Writes `length` bytes that `copy` gives straight into the stream's part
  // buffers from the calling thread, which waits on the runtime only for a
  // buffer under quota or for room in the part channel.
  KivResult<std::uint64_t> write_from(std::size_t length, const CopyBytes& copy);
  KivResult<void> flush(bool persist);
  KivResult<PendingUpload> finish();
  KivResult<void> close();
  KivResult<void> abort();
  std::string etag();
  std::uint64_t crc64();
  std::optional<std::uint32_t> crc32c();
  // For a stream that a close or finish took: waits until that operation has
  // ended and answers whether it succeeded (the object made, or the upload
  // handed over unfinished). False at once for a stream that is not closed.
  bool end_succeeded();

  // --- The asynchronous bodies.
  boost::asio::awaitable<KivResult<std::uint64_t>> write_async(std::int64_t start,
                                                               std::span<const std::uint8_t> data);
  boost::asio::awaitable<KivResult<void>> flush_async(bool persist);
  boost::asio::awaitable<KivResult<PendingUpload>> finish_async();
  boost::asio::awaitable<KivResult<void>> close_async();
  // Records "user abort", then ends the tasks: every part, staged file and
  // request of the stream is gone when it returns.
  boost::asio::awaitable<KivResult<void>> abort_async();
  boost::asio::awaitable<bool> end_succeeded_async();
  boost::asio::awaitable<UploadResult> upload_result_async();

  // No lock: the object offset up to which bytes were accepted, and whether
  // close or finish has begun.
  std::int64_t offset() const { return offset_.load(); }
  bool is_closed() const { return closed_.load(); }
  // Whether a finish succeeded: the stream then ends without its object.
  bool is_finished() const { return finished_.load(); }
  const std::string& bucket() const { return shared_->bucket(); }
  const std::string& key() const { return shared_->key(); }
  const std::string& id() const { return id_; }
  const std::shared_ptr<ObjectWriterShared>& shared() const { return shared_; }

 private:
  template <class T>
  KivResult<T> run(boost::asio::awaitable<KivResult<T>> body);

  std::shared_ptr<ObjectWriterShared> shared_;
  std::shared_ptr<platform::async::Runtime> runtime_;
  platform::async::AsyncMutex lock_;
  std::unique_ptr<State> state_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::int64_t> offset_;
  std::string id_;
};

}  // namespace kivnativeclient_core::write_stream
