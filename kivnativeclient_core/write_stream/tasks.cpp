/*
 * Moves a write stream's parts from the writer's channel through the store to the service.
 * dispatch_loop runs until the channel is closed and empty, upload_loop until the store is, so the
 * owner closes the channel, joins the first, closes the store and joins the second. Appends run
 * one after another inside upload_loop. Other parts run as concurrent tasks: part 1 waits for the
 * signal's code, parts from 2 on wait for it to fire. Outcomes meet in ObjectWriterShared, and
 * once a failure has recorded an abort reason there, both loops keep receiving but just release
 * what they get.
 */
#include "kivnativeclient_core/write_stream/tasks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/race.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::write_stream {
namespace {

namespace asio = boost::asio;
using platform::async::OwnedPermit;
using store::StagedPart;

constexpr std::string_view kTarget = "kivnativeclient_core::write_stream";

// The bytes of a staged part as a request body: a chunk list sharing the
// pooled buffers (they return to the pool when the last request holding a
// chunk lets go), or the staged file.
struct PartBody {
  ByteChunks chunks;
  // When set, the request reads from this path, so the file has to stay in place until the request
  // has ended; give_back then returns it to its part.
  std::optional<store::StagedFile> file;
  std::int64_t length = 0;
};

// Leaves the part without data but with its number, offset and CRC-64, which the callers still
// read after the request. A file taken here must go back through give_back, or the part's release
// has nothing to clean up.
PartBody take_body(StagedPart& part) {
  PartBody body;
  auto data = std::move(*part.data());
  part.data().reset();
  if (auto* file = std::get_if<store::StagedFile>(&data)) {
    body.length = file->length;
    body.file = std::move(*file);
    return body;
  }
  auto& context = std::get<store::UploadPartContext>(data);
  body.length = context.size;
  // One shared owner for all buffers: each chunk below refers to it, so a request may keep or drop
  // chunks in any order without a buffer going back to the pool too early.
  auto holder = std::make_shared<store::PartBuffers>(std::move(context.buffers));
  std::vector<platform::bytes::Bytes> chunks;
  for (const auto& buffer : holder->buffers())
    chunks.push_back(platform::bytes::Bytes::from_owner(holder, buffer.data()));
  body.chunks = std::move(chunks);
  return body;
}

// Puts a file body back into its part and releases it (quota, temp file);
// a chunk body is simply dropped.
asio::awaitable<void> give_back(PartBody body, StagedPart& part,
                                platform::async::Runtime& runtime) {
  // The file returns to the part before the release, because the release works on what the part
  // holds.
  if (body.file) part.data() = store::StagedData(std::move(*body.file));
  body.chunks.reset();
  co_await part.release(runtime);
}

// A permit of either semaphore, or none when the writer was aborted first.
asio::awaitable<std::optional<OwnedPermit>> take_permit(const UploadLoopArgs& args) {
  using namespace asio::experimental::awaitable_operators;
  // Registered before the wait starts, so an abort that comes while both semaphores are exhausted
  // ends the wait.
  auto cancel = args.shared->cancel_registration();
  if (!cancel) co_return std::nullopt;
  if (!args.shared_semaphore) {
    auto raced = co_await (platform::async::Semaphore::acquire_owned(args.stream_semaphore) ||
                           cancel->wait());
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
  }
  // Whichever semaphore yields first wins: index 0 is the client's, 1 the stream's, 2 the abort.
  // The two limits add up, so a stream with 3 permits of its own can run a fourth part on a permit
  // of the client.
  auto raced =
      co_await (platform::async::Semaphore::acquire_owned(args.shared_semaphore) ||
                platform::async::Semaphore::acquire_owned(args.stream_semaphore) || cancel->wait());
  if (raced.index() == 2) co_return std::nullopt;
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::move(std::get<1>(raced));
}

// A CRC-64 the service did not send arrives as 0 and is never a mismatch.
bool crc_mismatch(std::optional<std::uint64_t> expected, std::uint64_t actual) {
  // No expected value means that CRCs are off. For example, expected 7 against actual 9 is a
  // mismatch, while expected 7 against actual 0 is not.
  return expected && actual != 0 && *expected != actual;
}

// Logs each failure, also one that comes too late to become the abort reason. The outcome of the
// abort request is not passed on, since the callers end right after this.
asio::awaitable<void> abort_for(ObjectWriterShared& shared, std::string message) {
  platform::log::error(kTarget, "{}", message);
  co_await shared.abort_with_reason(std::move(message));
}

// One part of the multipart upload.
asio::awaitable<void> upload_part(StagedPart part, std::shared_ptr<ObjectWriterShared> shared,
                                  std::shared_ptr<platform::async::Runtime> runtime) {
  // An own copy, because the shared id can be replaced while this coroutine is suspended. Without
  // an id there is no upload to add the part to, so the part is given back.
  const std::string upload_id = shared->upload_id();
  if (upload_id.empty()) {
    co_await part.release(*runtime);
    co_return;
  }
  auto cancel = shared->cancel_registration();
  if (!cancel) {
    co_await part.release(*runtime);
    co_return;
  }
  const auto& config = shared->config();
  auto& client = *shared->client();
  const std::int64_t number = part.part_number();
  // A copy part carries no bytes, just a range of the existing object that the service copies by
  // itself.
  if (auto* copy = std::get_if<store::CopySource>(&*part.data())) {
    const store::CopySource source = *copy;
    const std::int64_t start = now_ms();
    auto copied = co_await operation_or_cancel_select(
        client.upload_part_copy_async(config.bucket, config.key, source.bucket, source.key,
                                      upload_id, number,
                                      fmt::format("bytes={}-{}", source.first, source.last),
                                      source.etag, config.options.sse, config.source_sse),
        std::move(*cancel));
    // An empty optional means that the cancellation won the race. The abort reason is recorded
    // already, so this is logged at INFO and not counted as a request; a request that failed is a
    // set optional holding an error.
    if (!copied) {
      platform::log::info(kTarget,
                          "[write_stream] upload part copy in bucket {} with key {} aborted, "
                          "upload id {}, part number {}",
                          config.bucket, config.key, upload_id, number);
      co_return;
    }
    shared->count_request(start);
    if (!*copied) {
      co_await abort_for(*shared,
                         fmt::format("[write_stream] upload part copy in bucket {} with key {} "
                                     "failed, upload id {}, part number {}, {}",
                                     config.bucket, config.key, upload_id, number,
                                     copied->error().format_message()));
      co_return;
    }
    auto guard = co_await shared->parts_mutex().lock();
    // The range is inclusive at both ends, hence the + 1: first 0 and last 8388607 give 8388608
    // bytes. The CRC-64 stays 0 because the copied bytes never pass through here; a stream that
    // copies existing content has its CRC-64 check turned off, so this 0 is not combined into an
    // expected value.
    shared->uploaded_parts()[number] =
        UploadedPart{(*copied)->etag, number, source.first, source.last - source.first + 1, 0};
    co_return;
  }
  PartBody body = take_body(part);
  // Kept apart from the body, which is handed to give_back before the part's size is recorded.
  const std::int64_t length = body.length;
  const std::int64_t start = now_ms();
  // Two layers: the optional is empty when the writer was aborted first, and the result inside
  // tells whether the request succeeded.
  std::optional<KivResult<UniUploadPartOutput>> uploaded;
  if (body.file) {
    uploaded = co_await operation_or_cancel_select(
        client.upload_part_from_file_async(config.bucket, config.key, upload_id, number,
                                           body.file->path, length, std::nullopt,
                                           config.options.sse),
        std::move(*cancel));
  } else {
    uploaded = co_await operation_or_cancel_select(
        client.upload_part_from_buffer_async(config.bucket, config.key, upload_id, number,
                                             std::move(body.chunks), length, config.options.sse,
                                             part.crc64()),
        std::move(*cancel));
  }
  // Done before the outcome is looked at, so that buffers, quota and temporary file are given back
  // on success, failure and cancellation alike, and not before the request has stopped using them.
  co_await give_back(std::move(body), part, *runtime);
  if (!uploaded) {
    platform::log::info(kTarget,
                        "[write_stream] upload part in bucket {} with key {} aborted, upload id "
                        "{}, part number {}",
                        config.bucket, config.key, upload_id, number);
    co_return;
  }
  shared->count_request(start);
  if (!*uploaded) {
    co_await abort_for(*shared, fmt::format("[write_stream] upload part in bucket {} with key {} "
                                            "failed, upload id {}, part number {}, {}",
                                            config.bucket, config.key, upload_id, number,
                                            uploaded->error().format_message()));
    co_return;
  }
  const auto& output = **uploaded;
  // This also covers a part sent from a file, whose CRC-64 is not passed along with the request. A
  // mismatch implies that an expected value exists, so the dereference below is valid.
  if (crc_mismatch(part.crc64(), output.crc64)) {
    co_await shared->record_crc_mismatch();
    co_await abort_for(
        *shared,
        fmt::format("[write_stream] upload part encounter mismatch crc64, expected "
                    "{}, actual {}, bucket {}, key {}, upload id {}, part number {}",
                    *part.crc64(), output.crc64, config.bucket, config.key, upload_id, number));
    co_return;
  }
  // A part answered without a CRC-64 keeps the one computed here, so that the
  // object's CRC-64 combined from the parts stays comparable at completion.
  const std::uint64_t crc64 = output.crc64 != 0 ? output.crc64 : part.crc64().value_or(0);
  // Part tasks finish in any order and write to one map, so the insertion needs the lock. The part
  // number as key restores the order for the completion.
  auto guard = co_await shared->parts_mutex().lock();
  shared->uploaded_parts()[number] =
      UploadedPart{output.etag, number, part.offset(), length, crc64};
}

// The single put of an object of one part.
asio::awaitable<void> put_whole_object(StagedPart part, std::shared_ptr<ObjectWriterShared> shared,
                                       std::shared_ptr<platform::async::Runtime> runtime) {
  if (std::holds_alternative<store::CopySource>(*part.data())) co_return;
  auto cancel = shared->cancel_registration();
  if (!cancel) {
    co_await part.release(*runtime);
    co_return;
  }
  const auto& config = shared->config();
  auto& client = *shared->client();
  PartBody body = take_body(part);
  const std::int64_t length = body.length;
  const std::int64_t start = now_ms();
  std::optional<KivResult<UniPutObjectOutput>> put;
  if (body.file) {
    put = co_await operation_or_cancel_select(
        client.put_object_from_file_async(config.bucket, config.key, body.file->path, length,
                                          std::nullopt, config.options, config.meta),
        std::move(*cancel));
  } else {
    put = co_await operation_or_cancel_select(
        client.put_object_from_buffer_async(config.bucket, config.key, std::move(body.chunks),
                                            length, config.options, config.meta, part.crc64()),
        std::move(*cancel));
  }
  // As in upload_part, the part's resources go back before the outcome decides which way to leave.
  co_await give_back(std::move(body), part, *runtime);
  if (!put) {
    platform::log::info(kTarget, "[write_stream] put object in bucket {} with key {} aborted",
                        config.bucket, config.key);
    co_return;
  }
  shared->count_request(start);
  if (!*put) {
    co_await abort_for(*shared,
                       fmt::format("[write_stream] put object in bucket {} with key {} "
                                   "failed, {}",
                                   config.bucket, config.key, put->error().format_message()));
    co_return;
  }
  if (crc_mismatch(part.crc64(), (*put)->crc64)) {
    co_await shared->record_crc_mismatch();
    co_await abort_for(*shared,
                       fmt::format("[write_stream] put object encounter mismatch crc64, "
                                   "expected {}, actual {}, bucket {}, key {}",
                                   *part.crc64(), (*put)->crc64, config.bucket, config.key));
    co_return;
  }
  // No completion step follows: the upload id is still empty, which makes
  // complete_multipart_upload return at once, so this is where the stream's result is set.
  shared->set_upload_result(length, (*put)->crc64, (*put)->crc32c, (*put)->etag);
}

// Creates the multipart upload (the first part's task) and uploads part 1.
asio::awaitable<void> start_multipart(StagedPart part, std::shared_ptr<ObjectWriterShared> shared,
                                      std::shared_ptr<TaskSignal> signal,
                                      std::shared_ptr<platform::async::Runtime> runtime) {
  const auto& config = shared->config();
  // The config is shared and const, so the idempotent id is added to a copy. The completion reads
  // the same id from the shared state, where it stays unchanged until a flush renews it.
  ObjectMeta meta = config.meta.value_or(ObjectMeta{});
  meta.meta[std::string(kIdempotentIdKey)] = shared->idempotent_id();
  if (shared->is_aborted()) {
    // Each way out of this function fires the signal, because the tasks of later parts wait for it
    // while they hold their permits.
    signal_fire(*signal);
    co_await part.release(*runtime);
    co_return;
  }
  // The creation is awaited to its end, not dropped when the writer is
  // aborted meanwhile: a request the service already received may still open
  // an upload, which is then aborted here instead of being left behind.
  const std::int64_t start = now_ms();
  auto created = co_await shared->client()->create_multipart_upload_async(
      config.bucket, config.key, config.options, std::move(meta));
  shared->count_request(start);
  // False in two cases: the creation failed, or it succeeded but the writer had been aborted. The
  // order of the operands matters, since the id exists just after a success.
  const bool published = created && shared->publish_upload_id(created->upload_id);
  if (!published) {
    if (shared->is_aborted()) {
      platform::log::info(kTarget,
                          "[write_stream] create multipart upload in bucket {} with key {} aborted",
                          config.bucket, config.key);
    } else {
      // Reached just when the request itself failed, so error() holds a value: publish_upload_id
      // refuses an id for an aborted writer alone, and that case was taken above.
      co_await abort_for(*shared,
                         fmt::format("[write_stream] init multipart upload in bucket {} "
                                     "with key {} failed, {}",
                                     config.bucket, config.key, created.error().format_message()));
    }
    // Fired after the abort reason is recorded, so the woken parts find the writer aborted and
    // release themselves instead of going on without an upload id.
    signal_fire(*signal);
    co_await part.release(*runtime);
    // The abort of the writer ran before this id was published and could not include it, so the
    // upload is ended here. A failure is logged by abort_upload itself.
    if (created) (void)co_await shared->abort_upload(created->upload_id);
    co_return;
  }
  // Comes after the id is published, as the woken parts read it at once, and before part 1 is
  // sent, so that they upload alongside it.
  signal_fire(*signal);
  co_await upload_part(std::move(part), std::move(shared), std::move(runtime));
}

// Held by value, so that a spawned task keeps these objects alive on its own, including the signal
// of its round, which a flush replaces for the next one.
struct PartTaskArgs {
  std::shared_ptr<ObjectWriterShared> shared;
  std::shared_ptr<store::PartChannel> channel;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<TaskSignal> signal;
  std::shared_ptr<platform::async::Runtime> runtime;
};

// The task of one staged part of a writer that does not append; it holds its
// upload permit until it ends.
asio::awaitable<void> upload_staged_part(StagedPart part, PartTaskArgs args,
                                         [[maybe_unused]] OwnedPermit permit) {
  auto& shared = *args.shared;
  // Registered before the writer is looked at, so an abort from here on ends
  // the waits below and the part is released, not left waiting for a signal
  // that no one sends any more.
  auto cancel = shared.cancel_registration();
  if (!cancel) {
    co_await part.release(*args.runtime);
    co_return;
  }
  // The upload exists already, so the decision is past and the signal needs no look.
  if (!shared.upload_id().empty()) {
    co_await upload_part(std::move(part), args.shared, args.runtime);
    co_return;
  }
  if (part.part_number() >= 2) {
    signal_set_code(*args.signal, 1);
    co_await wait_fired(args.signal, std::move(*cancel));
    // Covers both ends of the wait, whichever came first: a cancellation, and a signal fired after
    // a failed creation.
    if (shared.is_aborted()) {
      co_await part.release(*args.runtime);
      co_return;
    }
    co_await upload_part(std::move(part), args.shared, args.runtime);
    co_return;
  }
  // The upload loop announces a second part before it asks for a permit, so
  // waiting here with the permit cannot stall a stream that has only one.
  const std::uint8_t code = co_await wait_code(args.signal, std::move(*cancel));
  // Read again because the wait also returns on cancellation, with code 0, which would otherwise
  // lead on to start_multipart.
  if (shared.is_aborted()) {
    signal_fire(*args.signal);
    co_await part.release(*args.runtime);
    co_return;
  }
  // close_async sends the last part before it sets code 2, so sent() is final here. One part gives
  // sent() 1 and next number 2: a single put. If a second part went out just before the close,
  // sent() is 2 even while that part is not staged yet, and the multipart upload is chosen
  // although the code is 2.
  const bool single_put =
      code == 2 && args.channel->sent() == 1 && args.store->next_part_number() == 2;
  if (single_put) {
    signal_fire(*args.signal);
    co_await put_whole_object(std::move(part), args.shared, args.runtime);
    co_return;
  }
  co_await start_multipart(std::move(part), args.shared, args.signal, args.runtime);
}

// One append at the object's next append offset.
asio::awaitable<void> append_part(StagedPart part, const UploadLoopArgs& args) {
  auto permit = co_await take_permit(args);
  if (!permit) {
    co_await part.release(*args.runtime);
    co_return;
  }
  auto& shared = *args.shared;
  const auto& config = shared.config();
  if (std::holds_alternative<store::CopySource>(*part.data())) {
    part.data().reset();
    co_return;
  }
  auto cancel = shared.cancel_registration();
  if (!cancel) {
    co_await part.release(*args.runtime);
    co_return;
  }
  // The previous append's result gives this one's position, so appends must not overlap. With 100
  // bytes stored, a part of 50 goes to offset 100; the service answers with next offset 150, which
  // the following part reads here.
  const auto last = shared.load_upload_result();
  const auto offset = static_cast<std::uint64_t>(last->size);
  // A preceding CRC-64 of 0 over existing bytes is unknown, not a value.
  const bool preceding_known = last->crc64 != 0 || last->size == 0;
  const std::optional<std::uint64_t> preceding =
      preceding_known ? std::optional(last->crc64) : std::nullopt;
  // The condition is cleared in a copy, the config being shared and const. From the second append
  // on, an etag given at open would name an object that the stream itself has changed since.
  WriteOptions options = config.options;
  options.if_match.reset();
  PartBody body = take_body(part);
  const std::int64_t length = body.length;
  const std::int64_t start = now_ms();
  std::optional<KivResult<UniAppendObjectOutput>> appended;
  if (body.file) {
    appended = co_await operation_or_cancel_select(
        shared.client()->append_object_from_file_async(config.bucket, config.key, body.file->path,
                                                       length, offset, preceding, options),
        std::move(*cancel));
  } else {
    appended = co_await operation_or_cancel_select(
        shared.client()->append_object_from_buffer_async(
            config.bucket, config.key, std::move(body.chunks), length, offset, preceding, options),
        std::move(*cancel));
  }
  co_await give_back(std::move(body), part, *args.runtime);
  if (!appended) {
    platform::log::info(kTarget, "[write_stream] append object in bucket {} with key {} aborted",
                        config.bucket, config.key);
    co_return;
  }
  shared.count_request(start);
  if (!*appended) {
    co_await abort_for(shared,
                       fmt::format("[write_stream] append object in bucket {} with key {} "
                                   "failed, {}",
                                   config.bucket, config.key, appended->error().format_message()));
    co_return;
  }
  const auto& output = **appended;
  // The CRC-64 of the whole object follows from the CRC-64 of the bytes before, that of the part,
  // and the part's length, without reading the old bytes again. For an empty object the preceding
  // value is 0 and the result is the part's own. If either value is unknown, nothing is compared.
  if (part.crc64() && preceding) {
    const std::uint64_t expected =
        common::crc64_combine(*preceding, *part.crc64(), static_cast<std::uint64_t>(length));
    if (crc_mismatch(expected, output.crc64)) {
      co_await abort_for(shared, fmt::format("[write_stream] append object encounter mismatch "
                                             "crc64, expected {}, actual {}, bucket {}, key {}",
                                             expected, output.crc64, config.bucket, config.key));
      co_return;
    }
  }
  // The size comes from the service's next offset, not from a sum made here. A CRC-64 of 0 is
  // stored as it is, and makes the next append treat the preceding value as unknown.
  shared.set_upload_result(static_cast<std::int64_t>(output.next_append_offset), output.crc64,
                           output.crc32c, "");
}

}  // namespace

// Stages the parts one at a time in the order they were sent. A slow store therefore holds this
// loop back, then fills the channel and in the end makes the writer wait.
asio::awaitable<void> dispatch_loop(std::shared_ptr<store::PartChannel> channel,
                                    std::shared_ptr<store::Store> store,
                                    std::shared_ptr<ObjectWriterShared> shared) {
  const std::string bucket = shared->bucket();
  const std::string key = shared->key();
  while (auto part = co_await channel->recv()) {
    if (shared->is_aborted()) {
      // The loop goes on after an abort instead of returning, so that a writer waiting for room in
      // the channel gets through and the queued buffers are given back.
      part->release_all_buffers();
      continue;
    }
    auto weak = std::weak_ptr<ObjectWriterShared>(shared);
    // Lets a wait for quota inside push_part end on an abort: the notifier wakes it and the
    // function tells whether to give up. The weak pointer keeps this callback from holding the
    // writer alive, and a writer that is gone counts as aborted.
    QuotaCancel cancel{{shared->cancel_notifier()}, [weak] {
                         auto alive = weak.lock();
                         return !alive || alive->is_aborted();
                       }};
    if (!co_await store->push_part(std::move(*part), bucket, key, std::move(cancel)))
      co_await shared->abort_with_reason("dispatch part to store failed");
  }
}

// Takes staged parts until the store is closed and empty. The append mode is looked up for each
// part.
asio::awaitable<void> upload_loop(UploadLoopArgs args) {
  std::vector<platform::async::JoinHandle<void>> tasks;
  while (auto part = co_await args.store->next_staged_part()) {
    if (args.shared->is_aborted()) {
      co_await part->release(*args.runtime);
      continue;
    }
    if (args.shared->use_append()) {
      // Awaited in place rather than spawned, because the next part's offset is known only when
      // this append has ended.
      co_await append_part(std::move(*part), args);
      continue;
    }
    // A second part settles the decision for the first before any permit
    // is needed, so a stream with one permit never stalls on part 1.
    if (part->part_number() >= 2) signal_set_code(*args.signal, 1);
    // Taken before the task is started, so the permits bound the number of running part tasks, and
    // further parts stay in the store until one ends.
    auto permit = co_await take_permit(args);
    if (!permit) {
      co_await part->release(*args.runtime);
      continue;
    }
    tasks.push_back(args.runtime->spawn_spread(upload_staged_part(
        std::move(*part),
        PartTaskArgs{args.shared, args.channel, args.store, args.signal, args.runtime},
        std::move(*permit))));
  }
  // The owner goes on to the completion as soon as this loop is joined. Without these joins it
  // could drain the map of uploaded parts while some are still on their way, and complete an
  // object that lacks them.
  for (auto& task : tasks) co_await task.join();
}

}  // namespace kivnativeclient_core::write_stream
