#include "kivnativeclient_core/write_stream/writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kivnativeclient_core/common/record_transfer.h"
#include "kivnativeclient_core/common/streaming_copy.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/store/part_channel.h"
#include "kivnativeclient_core/store/store.h"
#include "kivnativeclient_core/write_stream/completion.h"
#include "kivnativeclient_core/write_stream/tasks.h"
#include "platform/crc/crc64.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::write_stream {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::write_stream";
// A last piece of existing content at least this long is copied on the
// service; a shorter one is read back.
constexpr std::int64_t kMinCopyTail = 4194304;
constexpr std::string_view kCopyFailed = "reading the bytes to write failed";
// Bytes copied into a part at a time before their CRC-64 is taken from the
// part, so that the digest reads back bytes stored a moment before.
constexpr std::size_t kDigestSlice = 256 * 1024;

KivResult<void> ok() { return {}; }

// The bytes of `data` as a copy source.
CopyBytes copy_from(std::span<const std::uint8_t> data) {
  return [data](std::size_t from, std::size_t count, std::uint8_t* into) {
    copy_streaming(into, data.data() + from, count);
    return true;
  };
}
std::unexpected<KivError> client_failure(std::string message) {
  return std::unexpected(KivError::client_error_from_string(std::move(message)));
}

// Ends the tasks of a stream that was dropped unfinished and aborts the
// multipart upload it may have left open on the service.
asio::awaitable<void> clean_up_dropped(std::shared_ptr<ObjectWriterShared> shared,
                                       std::optional<platform::async::JoinHandle<void>> dispatch,
                                       std::optional<platform::async::JoinHandle<void>> upload) {
  if (dispatch) co_await dispatch->join();
  if (upload) co_await upload->join();
  const std::string id = shared->upload_id();
  if (id.empty()) co_return;
  auto aborted =
      co_await shared->client()->abort_multipart_upload_async(shared->bucket(), shared->key(), id);
  if (aborted) {
    platform::log::info(kTarget,
                        "[write_stream] aborted multipart upload of dropped write stream in "
                        "bucket {} with key {}, upload id {}",
                        shared->bucket(), shared->key(), id);
  } else {
    platform::log::warn(kTarget,
                        "[write_stream] abort multipart upload of dropped write stream in bucket "
                        "{} with key {} failed, upload id {}, {}",
                        shared->bucket(), shared->key(), id, aborted.error().format_message());
  }
}

// The size of buffers, at most `largest`, that split a part evenly, so that
// the buffers of a part are charged little more than the part's size.
std::int64_t even_buffer_size(std::int64_t part_size, std::int64_t largest) {
  const std::int64_t count = (part_size + largest - 1) / largest;
  return (part_size + count - 1) / count;
}

// Under a write quota the part buffers count against it: in memory they are
// the staged data, and a part on its way to a file is bounded by it too. They
// come from a pool of the stream's own that keeps what the quota admits for
// reuse, instead of freeing every part's pages and faulting fresh ones in for
// the next, and that frees it all with the stream. Without a write quota they
// come from the client's pool under its buffer quota.
std::shared_ptr<BufferPool> part_buffer_pool(const KivClient& client,
                                             const std::shared_ptr<QuotaLimiter>& write_quota,
                                             std::int64_t part_size) {
  const auto& shared_pool = client.buffer_pool();
  if (write_quota->capacity() == 0) return shared_pool;
  const std::int64_t buffer_size = even_buffer_size(part_size, shared_pool->buffer_size());
  const auto capacity = static_cast<std::int64_t>(
      std::min<std::uint64_t>(write_quota->capacity(), std::numeric_limits<std::int64_t>::max()));
  return std::make_shared<BufferPool>(buffer_size, capacity, write_quota,
                                      BufferPool::Storage::OnDemand);
}

}  // namespace

std::int64_t effective_part_size(std::int64_t requested) {
  if (requested < 1) return kDefaultPartSize;
  return std::min(requested, kMaxPartSize);
}

struct WriteStream::State {
  std::shared_ptr<platform::async::Runtime> runtime;
  std::optional<std::string> temp_folder;
  std::shared_ptr<QuotaLimiter> write_quota;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<platform::async::Semaphore> shared_semaphore;

  std::optional<store::WritePart> current_part;
  std::shared_ptr<store::PartChannel> channel;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<platform::async::Semaphore> upload_semaphore;
  std::shared_ptr<TaskSignal> signal = std::make_shared<TaskSignal>();
  std::optional<platform::async::JoinHandle<void>> dispatch_task;
  std::optional<platform::async::JoinHandle<void>> upload_task;

  std::int64_t next_write_offset = 0;
  std::int64_t part_size = kDefaultPartSize;
  std::int64_t max_size = kDefaultPartSize * kMaxParts;
  std::int64_t upload_task_limit = 3;
  std::int64_t max_retry_count = 0;
  bool copy_pending = false;

  // The outcome of the close or finish that ended the stream.
  platform::sync::SharedCell<const KivResult<void>> end_outcome{nullptr};
  platform::async::Notify ended;

  void set_end_outcome(KivResult<void> outcome) {
    end_outcome.store(std::make_shared<const KivResult<void>>(std::move(outcome)));
    ended.notify_waiters();
  }

  // Held by the close or finish that took the stream: one that ends without an
  // outcome (an exception, its task dropped) still leaves one, so that nobody
  // waits for that end for ever.
  struct EndGuard {
    State& state;
    explicit EndGuard(State& ended_state) : state(ended_state) {}
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;
    ~EndGuard() {
      if (!state.end_outcome.load())
        state.set_end_outcome(client_failure("the close or finish of the stream ended early"));
    }
  };

  // The outcome of the close or finish that took the stream, once it has one.
  asio::awaitable<std::shared_ptr<const KivResult<void>>> wait_end(const ObjectWriterShared& shared,
                                                                   const std::string& id) {
    bool told = false;
    for (;;) {
      auto registered = ended.registration();
      if (auto outcome = end_outcome.load()) co_return outcome;
      if (!std::exchange(told, true)) {
        platform::log::info(kTarget,
                            "[write_stream] waiting for the close or finish in progress, bucket "
                            "{}, key {}, id {}",
                            shared.bucket(), shared.key(), id);
      }
      co_await registered.wait();
    }
  }

  void spawn_tasks(const std::shared_ptr<ObjectWriterShared>& shared) {
    dispatch_task = runtime->spawn(dispatch_loop(channel, store, shared));
    upload_task = runtime->spawn(upload_loop(UploadLoopArgs{
        runtime, channel, store, shared, upload_semaphore, shared_semaphore, signal}));
  }

  asio::awaitable<KivResult<void>> init_store(const std::shared_ptr<ObjectWriterShared>& shared) {
    auto made = co_await store::Store::create(runtime, temp_folder, write_quota, shared->metrics(),
                                              part_size, 1, 0);
    if (!made) {
      co_await shared->abort_with_reason(
          fmt::format("[write_stream] initialize store failed, bucket {}, key {}, {}",
                      shared->bucket(), shared->key(), made.error().format_message()));
      co_return std::unexpected(std::move(made.error()));
    }
    store = std::move(*made);
    co_return ok();
  }

  store::WritePart new_data_part(const ObjectWriterShared& shared) const {
    store::WritePart part;
    part.upload_part_context.emplace(store::UploadPartContext{
        store::PartBuffers(pool), 0,
        shared.enable_crc() ? std::optional<std::uint64_t>(0) : std::nullopt});
    return part;
  }

  // What a write of `length` bytes meant to start at `start` must pass.
  KivResult<void> check_write(const ObjectWriterShared& shared, std::int64_t start,
                              std::size_t length) const {
    if (start != next_write_offset) {
      platform::log::warn(kTarget,
                          "[write_stream] unexpected start to write, expect {}, actual {}, "
                          "bucket {}, key {}",
                          next_write_offset, start, shared.bucket(), shared.key());
      return client_failure(
          fmt::format("unexpected start to write, expect {}, actual {}", next_write_offset, start));
    }
    if (shared.is_aborted()) return client_failure(shared.abort_reason());
    if (next_write_offset + static_cast<std::int64_t>(length) > max_size) {
      platform::log::warn(kTarget,
                          "[write_stream] exceed the max size, max size is {}, bucket {}, key {}",
                          max_size, shared.bucket(), shared.key());
      return client_failure(fmt::format("exceed the max size, max size is {}", max_size));
    }
    return ok();
  }

  // Where filling the current part stopped.
  enum class Fill { Done, NeedBuffer, NeedSend, Refused, CopyFailed };

  // Copies bytes [written, length) of `copy` into parts without ever waiting:
  // a new buffer only when the pool gives one under quota at once, a full part
  // handed on only when the part channel takes it at once. A full part that
  // must wait stays the current part.
  Fill fill_no_wait(const ObjectWriterShared& shared, std::size_t length, const CopyBytes& copy,
                    std::size_t& written) {
    if (!current_part) current_part = new_data_part(shared);
    const auto buffer_size = static_cast<std::size_t>(pool->buffer_size());
    for (;;) {
      auto& context = *current_part->upload_part_context;
      if (context.size >= part_size) {
        switch (channel->try_send(*current_part)) {
          case store::PartChannel::TrySend::Sent:
            current_part = new_data_part(shared);
            continue;
          case store::PartChannel::TrySend::Full:
            return Fill::NeedSend;
          case store::PartChannel::TrySend::Closed:
            return Fill::Refused;
        }
      }
      if (written == length) return Fill::Done;
      auto& buffers = context.buffers.buffers();
      if (buffers.empty() || buffers.back().size() >= buffer_size) {
        auto buffer = pool->try_allocate();
        if (!buffer) return Fill::NeedBuffer;
        buffers.push_back(std::move(*buffer));
      }
      auto& last = buffers.back().data();
      std::size_t n =
          std::min({buffer_size - last.size(), static_cast<std::size_t>(part_size - context.size),
                    length - written});
      // The CRC-64 is taken of each slice right after its copy, instead of
      // reading the whole buffer back later.
      if (context.crc64) n = std::min(n, kDigestSlice);
      const std::size_t at = last.size();
      last.resize(at + n);
      if (!copy(written, n, last.data() + at)) {
        last.resize(at);
        return Fill::CopyFailed;
      }
      if (context.crc64)
        context.crc64 = platform::crc::crc64({last.data() + at, n}, *context.crc64);
      context.size += static_cast<std::int64_t>(n);
      written += n;
    }
  }

  // A buffer for the current part, waiting for quota.
  asio::awaitable<KivResult<void>> add_buffer(const std::shared_ptr<ObjectWriterShared>& shared) {
    std::weak_ptr<ObjectWriterShared> weak = shared;
    QuotaCancel cancel{{shared->cancel_notifier()}, [weak] {
                         auto alive = weak.lock();
                         return !alive || alive->is_aborted();
                       }};
    auto buffer = co_await pool->allocate(std::move(cancel));
    if (!buffer) co_return client_failure("allocate buffer is aborted");
    current_part->upload_part_context->buffers.buffers().push_back(std::move(*buffer));
    co_return ok();
  }

  // Hands the full current part on, waiting for room in the part channel.
  asio::awaitable<KivResult<void>> send_full_part(
      const std::shared_ptr<ObjectWriterShared>& shared) {
    if (auto refused = co_await channel->send(std::move(*current_part))) {
      current_part = std::move(*refused);
      co_return co_await refuse_full_part(shared);
    }
    current_part = new_data_part(*shared);
    co_return ok();
  }

  // A full part the closed part channel would not take ends the writer.
  asio::awaitable<KivResult<void>> refuse_full_part(
      const std::shared_ptr<ObjectWriterShared>& shared) {
    current_part->release_all_buffers();
    current_part.reset();
    co_await shared->abort_with_reason("dispatch current part failed");
    co_return client_failure("dispatch current part failed");
  }

  // Bytes that could not be read leave parts that already hold some of the
  // write's bytes, which no later write may follow: the writer ends.
  asio::awaitable<KivResult<void>> fail_copy(const std::shared_ptr<ObjectWriterShared>& shared) {
    co_await shared->abort_with_reason(std::string(kCopyFailed));
    co_return client_failure(std::string(kCopyFailed));
  }

  // Moves `data` into parts; every full part goes into the part channel.
  asio::awaitable<KivResult<std::uint64_t>> fill_current_part(
      const std::shared_ptr<ObjectWriterShared>& shared, std::span<const std::uint8_t> data) {
    const CopyBytes copy = copy_from(data);
    std::size_t written = 0;
    for (;;) {
      const Fill stop = fill_no_wait(*shared, data.size(), copy, written);
      if (stop == Fill::Done) co_return static_cast<std::uint64_t>(written);
      auto step = co_await get_past(stop, shared);
      if (!step) co_return std::unexpected(std::move(step.error()));
    }
  }

  // Waits for what stopped the filling, or ends the writer when nothing can.
  asio::awaitable<KivResult<void>> get_past(Fill stop,
                                            const std::shared_ptr<ObjectWriterShared>& shared) {
    switch (stop) {
      case Fill::NeedBuffer:
        co_return co_await add_buffer(shared);
      case Fill::NeedSend:
        co_return co_await send_full_part(shared);
      case Fill::Refused:
        co_return co_await refuse_full_part(shared);
      case Fill::CopyFailed:
        co_return co_await fail_copy(shared);
      case Fill::Done:
        break;
    }
    co_return ok();
  }

  // Hands a partly filled current part to the dispatch task.
  asio::awaitable<KivResult<void>> flush_current_part(
      const std::shared_ptr<ObjectWriterShared>& shared) {
    if (!current_part) co_return ok();
    store::WritePart part = std::move(*current_part);
    current_part.reset();
    auto size = part.size();
    if (!size) co_return std::unexpected(std::move(size.error()));
    if (*size < 1) co_return ok();
    if (auto refused = co_await channel->send(std::move(part))) {
      refused->release_all_buffers();
      co_await shared->abort_with_reason("flush current part failed");
      co_return client_failure("flush current part failed");
    }
    co_return ok();
  }

  // Closes the part channel and the store and waits for both tasks.
  asio::awaitable<void> join_tasks() {
    channel->close();
    if (auto task = std::exchange(dispatch_task, std::nullopt)) co_await task->join();
    store->close();
    if (auto task = std::exchange(upload_task, std::nullopt)) co_await task->join();
  }

  // Carries the object's existing bytes [0, next_write_offset) into the new
  // multipart upload: copy parts, and a short tail read back.
  asio::awaitable<KivResult<void>> copy_existing_content(
      const std::shared_ptr<ObjectWriterShared>& shared) {
    std::int64_t remaining = next_write_offset;
    std::int64_t position = 0;
    const std::string etag = shared->load_upload_result()->etag;
    const auto& config = shared->config();
    while (remaining > 0 && (remaining > part_size || remaining >= kMinCopyTail)) {
      const std::int64_t length = std::min(remaining, part_size);
      store::WritePart part;
      part.copy =
          store::CopySource{config.bucket, config.key, etag, position, position + length - 1};
      if (co_await channel->send(std::move(part))) {
        co_await shared->abort_with_reason("dispatch copy part failed");
        co_return client_failure("dispatch copy part failed");
      }
      position += length;
      remaining -= length;
    }
    if (remaining == 0) co_return ok();
    co_return co_await read_back_tail(shared, etag, position, remaining);
  }

  asio::awaitable<KivResult<void>> read_back_tail(const std::shared_ptr<ObjectWriterShared>& shared,
                                                  std::string etag, std::int64_t position,
                                                  std::int64_t remaining) {
    const auto& config = shared->config();
    auto got = co_await shared->client()->get_object_async(
        config.bucket, config.key, std::nullopt, etag,
        fmt::format("bytes={}-{}", position, position + remaining - 1), config.source_sse);
    if (!got) {
      auto text = fmt::format("[write_stream] get object in bucket {} with key {} failed, {}",
                              config.bucket, config.key, got.error().format_message());
      platform::log::error(kTarget, "{}", text);
      co_await shared->abort_with_reason(std::move(text));
      co_return std::unexpected(std::move(got.error()));
    }
    auto body = std::move(got->body);
    std::int64_t received = 0;
    std::optional<std::string> failure;
    std::int64_t start = now_ms();
    while (body) {
      auto chunk = co_await body->next();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
      const auto length = static_cast<std::int64_t>((*chunk)->size());
      co_await common::record_transfer(*shared->metrics(), "get_object", config.bucket, start,
                                       length, common::Direction::Read, true);
      if (received + length > remaining) {
        failure = fmt::format("more than the {} bytes asked for", remaining);
        break;
      }
      auto filled = co_await fill_current_part(shared, (*chunk)->span());
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      received += length;
      start = now_ms();
    }
    // Bytes that did not all arrive would shift everything written after them.
    if (!failure && received != remaining)
      failure = fmt::format("received {} of {} bytes", received, remaining);
    if (failure) {
      auto text = fmt::format("[write_stream] read object in bucket {} with key {} failed, {}",
                              config.bucket, config.key, *failure);
      platform::log::error(kTarget, "{}", text);
      co_await shared->abort_with_reason(text);
      co_return client_failure(std::move(text));
    }
    co_return ok();
  }

  asio::awaitable<KivResult<void>> complete_multipart_upload(
      const std::shared_ptr<ObjectWriterShared>& shared) {
    const std::string upload_id = shared->upload_id();
    if (upload_id.empty()) co_return ok();
    auto guard = co_await shared->parts_mutex().lock();
    const bool verify = shared->crc64_check_enabled();
    DrainedParts drained = drain_uploaded_parts(shared->uploaded_parts());
    const std::optional<std::uint64_t> expected =
        verify ? std::optional(combined_crc64(drained.parts)) : std::nullopt;
    const auto& config = shared->config();
    CompletionRequest request{config.bucket,
                              config.key,
                              upload_id,
                              {},
                              config.options.forbid_overwrite,
                              config.options.if_match,
                              config.options.sse,
                              drained.total,
                              shared->idempotent_id(),
                              max_retry_count};
    for (const auto& part : drained.parts) request.parts.push_back({part.part_number, part.etag});
    std::function<void(std::int64_t)> counted = [shared](std::int64_t start) {
      shared->count_request(start);
    };
    auto completed = co_await complete_with_recovery(shared->client(), std::move(request),
                                                     "[write_stream]", std::move(counted));
    if (!completed) {
      auto text = fmt::format(
          "[write_stream] complete multipart upload in bucket {} with key {} failed, upload id "
          "{}, {}",
          config.bucket, config.key, upload_id, completed.error().format_message());
      platform::log::error(kTarget, "{}", text);
      co_await shared->abort_with_reason(std::move(text));
      co_return std::unexpected(std::move(completed.error()));
    }
    shared->set_upload_id("");
    // A CRC-64 the service did not send (0) is not compared.
    if (expected && completed->crc64 != 0 && *expected != completed->crc64) {
      co_await shared->record_crc_mismatch();
      auto text = fmt::format(
          "[write_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}, "
          "upload id {}",
          *expected, completed->crc64, config.bucket, config.key, upload_id);
      platform::log::error(kTarget, "{}", text);
      co_await shared->abort_with_reason(text);
      co_return client_failure(std::move(text));
    }
    shared->set_upload_result(drained.total, completed->crc64, completed->crc32c,
                              std::move(completed->etag));
    co_return ok();
  }

  // Gives back what the ended tasks left: queued part records and staged parts.
  asio::awaitable<void> drain_leftovers() {
    while (auto part = co_await channel->recv()) part->release_all_buffers();
    while (auto staged = co_await store->next_staged_part()) co_await staged->release(*runtime);
  }

  // After an abort: ends both tasks and gives back all they held, and the part
  // being filled, which no later write may follow.
  asio::awaitable<void> end_tasks() {
    if (current_part) {
      current_part->release_all_buffers();
      current_part.reset();
    }
    co_await join_tasks();
    co_await drain_leftovers();
  }
};

namespace {

// Whether the existing content of size >= 1 is continued by appends.
asio::awaitable<KivResult<bool>> probe_append(KivClient& client, const WriterConfig& config,
                                              bool force_copy) {
  if (config.options.sse || force_copy) co_return false;
  auto type = co_await client.get_bucket_type_async(config.bucket);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (type->bucket_type == orv_kiv_sdk::BucketType::Hns) co_return true;
  auto head =
      co_await client.head_object_async(config.bucket, config.key, std::nullopt, config.source_sse);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return head->object.object_type == "Appendable";
}

}  // namespace

WriteStream::WriteStream(Passkey, std::shared_ptr<ObjectWriterShared> shared,
                         std::unique_ptr<State> state, std::int64_t start_offset)
    : shared_(std::move(shared)),
      runtime_(state->runtime),
      state_(std::move(state)),
      offset_(start_offset),
      id_(kiv_client::uuid_v7()) {}

WriteStream::~WriteStream() {
  // An unfinished stream stops its tasks, and a multipart upload it left open
  // is aborted in the background rather than left on the service. A closed or
  // finished stream has joined its tasks; a finished one keeps its upload open
  // for the pending-upload record.
  const bool won = shared_->mark_aborted("dropped by user");
  if (state_->channel) state_->channel->close();
  if (state_->store) state_->store->close();
  if (won && !is_closed() &&
      (state_->dispatch_task || state_->upload_task || !shared_->upload_id().empty())) {
    runtime_->spawn(clean_up_dropped(shared_, std::move(state_->dispatch_task),
                                     std::move(state_->upload_task)));
  }
  platform::log::info(kTarget,
                      "[write_stream] write stream dropped, bucket: {}, key: {}, request count: "
                      "{}, request_cost: {} ms, id: {}",
                      bucket(), key(), shared_->request_count(), shared_->request_cost(), id_);
}

asio::awaitable<KivResult<std::shared_ptr<WriteStream>>> WriteStream::open(OpenArgs args) {
  const std::int64_t part_size = effective_part_size(args.part_size);
  if (auto checked = args.write_quota->check_write_quota(part_size); !checked)
    co_return client_failure(std::move(checked.error()));
  if (args.max_retry_count < 0) {
    co_return client_failure(
        fmt::format("max retry count {} must not be negative", args.max_retry_count));
  }
  auto& client = args.client;
  UploadResult initial;
  if (args.etag_size) {
    initial = UploadResult{args.etag_size->etag, std::nullopt, args.etag_size->size,
                           args.etag_size->crc64, true};
  }
  const std::int64_t max_size = part_size * kMaxParts;
  if (initial.size >= max_size)
    co_return client_failure(fmt::format("exceed the max size, max size is [{}]", max_size));
  bool use_append = false;
  bool copy_pending = false;
  if (initial.size >= 1) {
    auto appendable = co_await probe_append(*client, args.config, args.force_copy);
    if (!appendable) co_return std::unexpected(std::move(appendable.error()));
    use_append = *appendable;
    copy_pending = !use_append;
  }
  auto config = std::make_shared<const WriterConfig>(std::move(args.config));
  auto shared = std::make_shared<ObjectWriterShared>(config, client, client->metrics(), initial,
                                                     args.enable_crc,
                                                     args.enable_crc && !copy_pending, use_append);
  auto state = std::make_unique<State>();
  state->runtime = client->runtime();
  state->temp_folder = std::move(args.temp_folder);
  state->write_quota = std::move(args.write_quota);
  state->pool = part_buffer_pool(*client, state->write_quota, part_size);
  state->shared_semaphore = client->shared_upload_part_semaphore();
  state->next_write_offset = initial.size;
  state->part_size = part_size;
  state->max_size = max_size;
  state->upload_task_limit = args.upload_task_count < 1 ? 3 : args.upload_task_count;
  state->max_retry_count = args.max_retry_count;
  state->copy_pending = copy_pending;
  state->channel = store::part_channel_with_capacity(store::memory_capacity(part_size));
  auto made = co_await store::Store::create(state->runtime, state->temp_folder, state->write_quota,
                                            shared->metrics(), part_size, 1, 0);
  if (!made) co_return std::unexpected(std::move(made.error()));
  state->store = std::move(*made);
  state->upload_semaphore =
      platform::async::make_semaphore(static_cast<std::size_t>(state->upload_task_limit));
  state->spawn_tasks(shared);
  co_return std::make_shared<WriteStream>(Passkey{}, std::move(shared), std::move(state),
                                          initial.size);
}

template <class T>
KivResult<T> WriteStream::run(asio::awaitable<KivResult<T>> body) {
  auto self = shared_from_this();
  auto result = runtime_->try_block_on(std::move(body));
  if (!result)
    return client_failure(fmt::format("background task failed, {}", result.error().message));
  return std::move(*result);
}

KivResult<std::uint64_t> WriteStream::write(std::span<const std::uint8_t> data) {
  return write_from(data.size(), copy_from(data));
}

namespace {
asio::awaitable<KivResult<std::uint64_t>> write_gathered(std::shared_ptr<WriteStream> stream,
                                                         std::int64_t start, PartBytes data) {
  co_return co_await stream->write_async(start, data);
}
}  // namespace

KivResult<std::uint64_t> WriteStream::write_from(std::size_t length, const CopyBytes& copy) {
  const std::int64_t start = offset();
  if (is_closed()) return client_failure("write on closed object writer");
  auto guard = lock_.try_lock();
  // A close taking the stream sets the flag before it waits for the lock.
  if (guard && is_closed()) return client_failure("write on closed object writer");
  auto& state = *state_;
  // Busy with another operation, or the object's content must first be carried
  // over with requests: the bytes go the whole way on the runtime.
  if (!guard || (state.copy_pending && !shared_->use_append())) {
    guard.reset();
    PartBytes gathered(length);
    // In pieces of a pool buffer, as the parts take them.
    const auto piece = static_cast<std::size_t>(state.pool->buffer_size());
    for (std::size_t at = 0; at < length; at += piece) {
      if (!copy(at, std::min(piece, length - at), gathered.data() + at))
        return client_failure(std::string(kCopyFailed));
    }
    return run(write_gathered(shared_from_this(), start, std::move(gathered)));
  }
  if (auto checked = state.check_write(*shared_, start, length); !checked)
    return std::unexpected(std::move(checked.error()));
  if (length == 0) return 0;
  std::size_t written = 0;
  for (;;) {
    using Fill = State::Fill;
    const Fill stop = state.fill_no_wait(*shared_, length, copy, written);
    if (stop == Fill::Done) break;
    // Waits, and the aborts of a refused part or unreadable bytes, run on the
    // runtime while this thread keeps the stream's lock.
    auto step = run(state.get_past(stop, shared_));
    if (!step) return std::unexpected(std::move(step.error()));
  }
  state.next_write_offset += static_cast<std::int64_t>(written);
  offset_.fetch_add(static_cast<std::int64_t>(written));
  return static_cast<std::uint64_t>(written);
}
KivResult<void> WriteStream::flush(bool persist) { return run(flush_async(persist)); }
KivResult<PendingUpload> WriteStream::finish() { return run(finish_async()); }
KivResult<void> WriteStream::close() { return run(close_async()); }
KivResult<void> WriteStream::abort() { return run(abort_async()); }

namespace {
asio::awaitable<KivResult<UploadResult>> result_of(std::shared_ptr<WriteStream> stream) {
  co_return co_await stream->upload_result_async();
}
asio::awaitable<KivResult<bool>> end_of(std::shared_ptr<WriteStream> stream) {
  co_return co_await stream->end_succeeded_async();
}
}  // namespace

bool WriteStream::end_succeeded() {
  if (!is_closed()) return false;
  return run(end_of(shared_from_this())).value_or(false);
}

asio::awaitable<bool> WriteStream::end_succeeded_async() {
  if (!is_closed()) co_return false;
  const auto outcome = co_await state_->wait_end(*shared_, id_);
  co_return is_finished() || outcome->has_value();
}

std::string WriteStream::etag() {
  return run(result_of(shared_from_this())).value_or(UploadResult{}).etag;
}
std::uint64_t WriteStream::crc64() {
  return run(result_of(shared_from_this())).value_or(UploadResult{}).crc64;
}
std::optional<std::uint32_t> WriteStream::crc32c() {
  return run(result_of(shared_from_this())).value_or(UploadResult{}).crc32c;
}

asio::awaitable<UploadResult> WriteStream::upload_result_async() {
  auto guard = co_await lock_.lock();
  co_return *shared_->load_upload_result();
}

asio::awaitable<KivResult<std::uint64_t>> WriteStream::write_async(
    std::int64_t start, std::span<const std::uint8_t> data) {
  if (is_closed()) co_return client_failure("write on closed object writer");
  auto guard = co_await lock_.lock();
  // A finish that held the lock, or a close waiting for it, took the stream:
  // these bytes would go nowhere.
  if (is_closed()) co_return client_failure("write on closed object writer");
  auto& state = *state_;
  if (auto checked = state.check_write(*shared_, start, data.size()); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (data.empty()) co_return 0;
  if (state.copy_pending && !shared_->use_append()) {
    auto carried = co_await state.copy_existing_content(shared_);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    state.copy_pending = false;
  }
  auto filled = co_await state.fill_current_part(shared_, data);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  state.next_write_offset += static_cast<std::int64_t>(*filled);
  offset_.fetch_add(static_cast<std::int64_t>(*filled));
  co_return *filled;
}

asio::awaitable<KivResult<void>> WriteStream::flush_async(bool persist) {
  if (is_closed()) co_return client_failure("flush on closed object writer");
  auto guard = co_await lock_.lock();
  // Taken by a finish or close meanwhile: its upload is no flush's to complete.
  if (is_closed()) co_return client_failure("flush on closed object writer");
  auto& state = *state_;
  if (shared_->is_aborted()) co_return client_failure(shared_->abort_reason());
  if (!persist) co_return ok();
  auto handed = co_await state.flush_current_part(shared_);
  signal_set_code(*state.signal, 1);
  if (!handed) co_return handed;
  co_await state.join_tasks();
  if (shared_->is_aborted()) co_return client_failure(shared_->abort_reason());
  if (!shared_->use_append()) {
    auto completed = co_await state.complete_multipart_upload(shared_);
    if (!completed) co_return completed;
    auto type = co_await shared_->client()->get_bucket_type_async(bucket());
    if (!type) {
      co_await shared_->abort_with_reason(
          fmt::format("[write_stream] get bucket type after flush failed, bucket {}, key {}, {}",
                      bucket(), key(), type.error().format_message()));
      co_return std::unexpected(std::move(type.error()));
    }
    if (type->bucket_type == orv_kiv_sdk::BucketType::Hns) {
      shared_->switch_to_append();
    } else {
      if (state.next_write_offset >= state.max_size) {
        co_return client_failure(
            fmt::format("exceed the max size, max size is [{}]", state.max_size));
      }
      const std::int64_t remote = shared_->load_upload_result()->size;
      if (remote != state.next_write_offset) {
        auto text = fmt::format("mismatched size, next_write_offset {}, remote size {}",
                                state.next_write_offset, remote);
        co_await shared_->abort_with_reason(text);
        co_return client_failure(std::move(text));
      }
      if (state.next_write_offset >= 1) {
        shared_->disable_crc64_check();
        state.copy_pending = true;
      }
      shared_->renew_idempotent_id();
      state.current_part.reset();
      state.signal = std::make_shared<TaskSignal>();
      state.upload_semaphore =
          platform::async::make_semaphore(static_cast<std::size_t>(state.upload_task_limit));
    }
  }
  state.channel = store::part_channel_with_capacity(store::memory_capacity(state.part_size));
  if (auto made = co_await state.init_store(shared_); !made) co_return made;
  state.spawn_tasks(shared_);
  co_return ok();
}

asio::awaitable<KivResult<PendingUpload>> WriteStream::finish_async() {
  auto guard = co_await lock_.lock();
  auto& state = *state_;
  if (shared_->use_append() || shared_->load_upload_result()->created)
    co_return client_failure("finish on use_append or created object writer");
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true))
    co_return client_failure("finish on closed object writer");
  State::EndGuard end{state};
  auto ended = [&state](KivError error) -> std::unexpected<KivError> {
    state.set_end_outcome(std::unexpected(error));
    return std::unexpected(std::move(error));
  };
  if (shared_->is_aborted())
    co_return ended(KivError::client_error_from_string(shared_->abort_reason()));
  auto handed = co_await state.flush_current_part(shared_);
  signal_set_code(*state.signal, 1);
  if (!handed) co_return ended(std::move(handed.error()));
  co_await state.join_tasks();
  if (shared_->is_aborted())
    co_return ended(KivError::client_error_from_string(shared_->abort_reason()));
  const auto& config = shared_->config();
  PendingUpload pending{std::nullopt,
                        config.options,
                        config.bucket,
                        config.key,
                        {},
                        shared_->idempotent_id(),
                        config.meta,
                        shared_->upload_id(),
                        0};
  if (!pending.upload_id.empty()) {
    auto parts_guard = co_await shared_->parts_mutex().lock();
    DrainedParts drained = drain_uploaded_parts(shared_->uploaded_parts());
    if (shared_->crc64_check_enabled()) pending.crc64 = combined_crc64(drained.parts);
    for (auto& part : drained.parts)
      pending.uploaded_parts.emplace_back(part.part_number, std::move(part.etag));
    pending.size = drained.total;
  }
  // The object was not completed: a close that lost the race to this finish
  // fails instead of reporting an object that does not exist.
  finished_.store(true);
  state.set_end_outcome(client_failure(std::string(kCloseOnFinished)));
  co_return pending;
}

asio::awaitable<KivResult<void>> WriteStream::close_async() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) {
    // Closed already: the first close's outcome, or the finish's failure, once
    // known; after a successful finish the close fails.
    co_return *(co_await state_->wait_end(*shared_, id_));
  }
  State::EndGuard end{*state_};
  auto guard = co_await lock_.lock();
  auto& state = *state_;
  KivResult<void> result = co_await state.flush_current_part(shared_);
  signal_set_code(*state.signal, 2);
  co_await state.join_tasks();
  if (result && !shared_->is_aborted() && !shared_->use_append())
    result = co_await state.complete_multipart_upload(shared_);
  co_await state.drain_leftovers();
  state.upload_semaphore->close();
  state.store->close();
  if (result && shared_->is_aborted()) result = client_failure(shared_->abort_reason());
  if (result && !shared_->load_upload_result()->created) {
    const auto& config = shared_->config();
    ByteChunks empty_body = std::vector<platform::bytes::Bytes>{};
    auto put = co_await shared_->client()->put_object_from_buffer_async(
        config.bucket, config.key, std::move(empty_body), 0, config.options, config.meta);
    if (put) {
      shared_->set_upload_result(0, put->crc64, put->crc32c, put->etag);
    } else {
      platform::log::error(kTarget,
                           "[write_stream] put empty object in bucket {} with key {} failed, {}",
                           config.bucket, config.key, put.error().format_message());
      result = std::unexpected(std::move(put.error()));
    }
  }
  state.set_end_outcome(result);
  co_return result;
}

asio::awaitable<KivResult<void>> WriteStream::abort_async() {
  if (is_closed()) co_return client_failure("abort on closed object writer");
  auto guard = co_await lock_.lock();
  // A finish that held the lock, or a close waiting for it, took the stream
  // meanwhile: what it made or handed over is not this abort's to undo.
  if (is_closed()) co_return client_failure("abort on closed object writer");
  auto aborted = co_await shared_->abort_with_reason("user abort");
  // The tasks give up at once. Awaiting them leaves no staged file, no write
  // quota and no request of the stream behind, also none that a destroy would
  // cut off from the backend it releases next.
  co_await state_->end_tasks();
  co_return aborted;
}

}  // namespace kivnativeclient_core::write_stream
