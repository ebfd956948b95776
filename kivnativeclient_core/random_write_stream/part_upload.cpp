/*
 * Sends one part's bytes to the remote store, either as a whole object or as a numbered part of a
 * multipart upload. The local forms take the part data's read lock, check that the ranges reach
 * the wanted length, and keep the lock until the request has ended, so the storage cannot be
 * detached meanwhile. The streamed forms build a plan first, then let a spawned task feed a
 * channel while the request reads from it, and join that task before judging the result. Both
 * kinds count the request's time whether it succeeded or failed, and return the key snapshot they
 * used.
 */
#include "kivnativeclient_core/random_write_stream/part_upload.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/part_body.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using Context = random_write_stream_context::RandomWriteStreamContext;
using Clock = std::chrono::steady_clock;

// Logs the message as it builds the error, so callers only have to return it.
KivError part_data_error(std::string message) {
  platform::log::error(common::common_target(), "[part_data] {}", message);
  return KivError::client_error_from_string(std::move(message));
}

// The first `length` bytes of a pooled buffer, zeros past what it holds.
platform::bytes::Bytes buffer_prefix(const MemoryData& memory, std::int64_t length) {
  const auto& held = memory.buffer.data();
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(length), 0);
  // The smaller size bounds the copy on both sides. With 5 bytes held and length 8, 5 are copied
  // and the last 3 stay zero; with 8 held and length 5, only 5 are copied.
  std::memcpy(copy.data(), held.data(), std::min(held.size(), copy.size()));
  return platform::bytes::Bytes::from_vector(std::move(copy));
}

// The body is a copy in a single chunk, so the request does not refer to the pooled buffer.
ByteChunks prefix_chunks(const MemoryData& memory, std::int64_t length) {
  std::vector<platform::bytes::Bytes> chunks;
  chunks.push_back(buffer_prefix(memory, length));
  return chunks;
}

// The part data lock held for reading; releasing it wakes the tasks waiting for it.
class ReadHold {
 public:
  // Takes over a guard that is already locked; from here on the destructor is what unlocks it.
  ReadHold(platform::async::ReadGuard guard, std::shared_ptr<PartData> data)
      : guard_(std::move(guard)), data_(std::move(data)) {}
  // The source is left with a null `data_`, which turns its destructor into a no-op. Unlocking and
  // waking thus happen once, however often the hold is moved on its way to the caller.
  ReadHold(ReadHold&& other) noexcept
      : guard_(std::move(other.guard_)), data_(std::exchange(other.data_, nullptr)) {}
  ReadHold& operator=(ReadHold&&) = delete;
  ~ReadHold() {
    if (!data_) return;
    // Unlocking comes before the wake-up; the other way round, a woken task could find the lock
    // still held and go back to waiting.
    guard_.unlock();
    data_->changed->notify_waiters();
  }

 private:
  platform::async::ReadGuard guard_;
  std::shared_ptr<PartData> data_;
};

// The part data lock for an upload of the first `length` bytes of the local
// data, once they are known to be there; `form` names the upload in errors.
boost::asio::awaitable<KivResult<ReadHold>> hold_local_data(std::shared_ptr<PartData> data,
                                                            std::int64_t length,
                                                            const WriteContext& wc,
                                                            std::string_view form) {
  auto guard = co_await data->lock.read();
  if (!guard) co_return fail("part data lock is gone");
  // Made before the checks, so each error return below also unlocks and wakes the waiters.
  ReadHold hold(std::move(*guard), data);
  if (auto covered = check_local_coverage(*data, length, wc); !covered)
    co_return std::unexpected(std::move(covered.error()));
  // The coverage check looks at range ends only and says nothing about storage. This test is what
  // allows the callers to dereference `data->local`.
  if (!data->local) {
    co_return std::unexpected(
        part_data_error(fmt::format("{} requires local inner storage, length {}, bucket {}, key {}",
                                    form, length, wc.bucket, wc.key.get())));
  }
  co_return std::move(hold);
}

// A body fed by its own task while the request reads it.
struct StreamedBody {
  ByteStreamPtr body;
  platform::async::JoinHandle<void> feeder;
};

boost::asio::awaitable<KivResult<StreamedBody>> start_body(KivClient& client, const PartRef& part,
                                                           std::shared_ptr<PartData> data,
                                                           std::int64_t length) {
  // The plan comes before the channel and the task, so a failure here leaves nothing running that
  // would need a join.
  auto plan =
      co_await build_body_stream(std::move(data), part->write_context, part->first_offset, length);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto [sender, body] = new_channel_body();
  // The feeder must run as its own task: the request consumes the channel while the feeder fills
  // it. Whoever receives the StreamedBody has to join the feeder once the request is over.
  auto feeder =
      client.runtime()->spawn(feed_body(std::move(*plan), part->write_context, std::move(sender)));
  co_return StreamedBody{std::move(body), std::move(feeder)};
}

// The client's put or part upload of local data, whichever form the data has.
boost::asio::awaitable<KivResult<UniPutObjectOutput>> put_local(
    KivClient& client, const WriteContext& wc, const PartInnerData& local, std::string key,
    std::int64_t length, WriteOptions options, std::optional<ObjectMeta> meta) {
  // Memory is copied into chunks first, whereas a file is handed over by path and read during the
  // request. The caller's hold must therefore last until this returns, or the file could be
  // deleted midway.
  if (const auto* memory = std::get_if<MemoryData>(&local)) {
    ByteChunks chunks = prefix_chunks(*memory, length);
    co_return co_await client.put_object_from_buffer_async(
        wc.bucket, std::move(key), std::move(chunks), length, std::move(options), std::move(meta));
  }
  co_return co_await client.put_object_from_file_async(
      wc.bucket, std::move(key), std::get<FileData>(local).path, length, std::nullopt,
      std::move(options), std::move(meta));
}

boost::asio::awaitable<KivResult<UniUploadPartOutput>> upload_local(
    KivClient& client, const WriteContext& wc, const PartInnerData& local, std::string key,
    std::string upload_id, std::int64_t part_number, std::int64_t length) {
  // The same split between memory and file as in put_local; here the encryption setting is passed
  // directly instead of through write options.
  if (const auto* memory = std::get_if<MemoryData>(&local)) {
    ByteChunks chunks = prefix_chunks(*memory, length);
    co_return co_await client.upload_part_from_buffer_async(
        wc.bucket, std::move(key), std::move(upload_id), part_number, std::move(chunks), length,
        wc.settings.sse);
  }
  co_return co_await client.upload_part_from_file_async(
      wc.bucket, std::move(key), std::move(upload_id), part_number, std::get<FileData>(local).path,
      length, std::nullopt, wc.settings.sse);
}

// The end of a whole-object put, from local data or streamed: a failure is
// logged, a success makes the attributes it carried the synchronised ones.
KivResult<UploadedObjectInfo> put_outcome(WriteContext& wc, std::string key,
                                          const StreamAttrs* attrs,
                                          KivResult<UniPutObjectOutput> put,
                                          std::string_view operation) {
  if (!put) {
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] {} in bucket {} with key {} failed, {}",
                         operation, wc.bucket, wc.key.get(), error_text(put.error()));
    return std::unexpected(std::move(put.error()));
  }
  // Stores the version of the snapshot that was sent, not the current one. If version 3 was sent
  // and the attributes moved to 4 during the put, 3 is recorded and 4 still counts as not
  // synchronised.
  if (attrs) wc.synced_attr_version.store(attrs->version);
  return UploadedObjectInfo{std::move(key), std::move(put->etag), put->crc64};
}

}  // namespace

KivResult<void> check_local_coverage(const PartData& data, std::int64_t expected_size,
                                     const WriteContext& wc) {
  // Compares the furthest end of either set and does not look for gaps below it, so callers must
  // have filled those beforehand. With data up to 100 and zeros up to 150, an expected size of 120
  // passes and 200 fails.
  const std::int64_t covered_end = std::max(data.covered.max_end(), data.zero_ranges.max_end());
  if (covered_end >= expected_size) return {};
  return std::unexpected(part_data_error(fmt::format(
      "part inner data max covered end {} is less than expected size {}, bucket {}, key {}",
      covered_end, expected_size, wc.bucket, wc.key.get())));
}

boost::asio::awaitable<KivResult<UploadedObjectInfo>> put_object(PartRef part,
                                                                 std::shared_ptr<PartData> data,
                                                                 std::int64_t length,
                                                                 std::string if_match,
                                                                 bool forbid_overwrite) {
  auto wc = part->write_context;
  // An empty object needs neither the data lock nor storage, so it goes to the context's own put
  // before either is touched.
  if (length == 0)
    co_return co_await Context::put_object(wc, std::move(if_match), forbid_overwrite);
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Lives to the end of the function and so spans the awaited request. remove_local_file needs the
  // write lock and has to wait until then.
  auto hold = co_await hold_local_data(data, length, *wc, "put object");
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  // Read once, so the key in the result is the one the request used, even if the context's key
  // changes during the upload.
  std::string key = wc->key.get();
  auto options = random_write_stream_context::build_write_options(*wc, forbid_overwrite, if_match);
  const auto start = Clock::now();
  // Holding this snapshot keeps the metadata sent and the version later recorded in put_outcome
  // from the same set of attributes.
  const auto attrs = wc->attributes.load();
  // Arguments are built before the awaited call (g++ 12 destroys temporaries
  // of an awaited call's arguments twice).
  std::optional<ObjectMeta> meta = attrs ? attrs->meta : std::nullopt;
  auto put = co_await put_local(**client, *wc, *data->local, key, length, std::move(options),
                                std::move(meta));
  // Counted before the outcome is looked at, so failed requests are included.
  wc->count_request_since(start);
  co_return put_outcome(*wc, std::move(key), attrs.get(), std::move(put), "put object");
}

boost::asio::awaitable<KivResult<std::optional<UploadedPartInfo>>> upload_part(
    PartRef part, std::shared_ptr<PartData> data, std::string upload_id, std::int64_t part_number,
    std::int64_t length, bool skip_when_busy) {
  auto wc = part->write_context;
  // Busy is reported as a success holding no value, so callers must tell it apart from an upload.
  // It is tested once, before the client and the lock; a stream that turns busy later does not
  // stop the upload.
  if (skip_when_busy && wc->busy.load()) co_return std::optional<UploadedPartInfo>{};
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto hold = co_await hold_local_data(data, length, *wc, "upload part");
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  std::string key = wc->key.get();
  const auto start = Clock::now();
  // The reference into `data->local` stays valid across the await because `hold` keeps writers
  // out.
  auto uploaded =
      co_await upload_local(**client, *wc, *data->local, key, upload_id, part_number, length);
  wc->count_request_since(start);
  if (!uploaded) {
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] upload part in bucket {} with key {} failed, "
                         "upload id {}, part number {}, {}",
                         wc->bucket, wc->key.get(), upload_id, part_number,
                         error_text(uploaded.error()));
    co_return std::unexpected(std::move(uploaded.error()));
  }
  co_return std::optional<UploadedPartInfo>{UploadedPartInfo{std::move(key), uploaded->etag}};
}

// Takes no data lock itself and makes no coverage check, since the body may also draw on remote
// and zero bytes. A length of 0 gets no special path here, unlike in put_object.
boost::asio::awaitable<KivResult<UploadedObjectInfo>> put_object_stream(
    PartRef part, std::shared_ptr<PartData> data, std::int64_t length, std::string if_match,
    bool forbid_overwrite) {
  auto wc = part->write_context;
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto streamed = co_await start_body(**client, part, std::move(data), length);
  if (!streamed) co_return std::unexpected(std::move(streamed.error()));
  std::string key = wc->key.get();
  auto options = random_write_stream_context::build_write_options(*wc, forbid_overwrite, if_match);
  const auto start = Clock::now();
  const auto attrs = wc->attributes.load();
  std::optional<ObjectMeta> meta = attrs ? attrs->meta : std::nullopt;
  auto put = co_await (*client)->put_object_from_stream_async(
      wc->bucket, key, std::move(streamed->body), length, std::move(options), std::move(meta));
  wc->count_request_since(start);
  // The feeder is joined even when the put failed, so it does not outlive this call. A failed join
  // wins over the put's own result, and the attribute version is then left unrecorded.
  if (auto fed = co_await streamed->feeder.join(); !fed) co_return fail(fed.error().message);
  co_return put_outcome(*wc, std::move(key), attrs.get(), std::move(put), "put object stream");
}

// Follows the path of put_object_stream, but sends no attributes, so there is no version to record
// on success.
boost::asio::awaitable<KivResult<UploadedPartInfo>> upload_part_stream(
    PartRef part, std::shared_ptr<PartData> data, std::string upload_id, std::int64_t part_number,
    std::int64_t length) {
  auto wc = part->write_context;
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto streamed = co_await start_body(**client, part, std::move(data), length);
  if (!streamed) co_return std::unexpected(std::move(streamed.error()));
  std::string key = wc->key.get();
  const auto start = Clock::now();
  auto uploaded = co_await (*client)->upload_part_from_stream_async(
      wc->bucket, key, upload_id, part_number, std::move(streamed->body), length, wc->settings.sse);
  wc->count_request_since(start);
  // As with the streamed put, the join precedes the check of the upload, so a broken feeder is
  // reported even if the request returned an etag.
  if (auto fed = co_await streamed->feeder.join(); !fed) co_return fail(fed.error().message);
  if (!uploaded) {
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] upload part stream in bucket {} with key {} "
                         "failed, upload id {}, part number {}, {}",
                         wc->bucket, wc->key.get(), upload_id, part_number,
                         error_text(uploaded.error()));
    co_return std::unexpected(std::move(uploaded.error()));
  }
  co_return UploadedPartInfo{std::move(key), std::move(uploaded->etag)};
}

}  // namespace kivnativeclient_core::random_write_stream
