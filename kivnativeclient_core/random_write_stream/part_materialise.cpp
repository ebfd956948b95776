/*
 * Fills the gaps in a part's local data until [0, length) is held in a memory buffer or a
 * temporary file. prepare_part looks at the coverage under the shared data lock, then takes the
 * exclusive one and runs a Materialiser. That plans the segments, reserves write quota, opens one
 * remote read if the plan needs it, and writes zeros or remote bytes in segment order. A range is
 * marked covered only after all its bytes are written, so an interrupted run can be repeated. The
 * free functions choose the remote source, open its read stream and create the local storage.
 */
#include "kivnativeclient_core/random_write_stream/part_materialise.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "kivnativeclient_core/common/hashed_folder.h"
#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/file_slot/file_slot.h"
#include "kivnativeclient_core/file_slot/write_at.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_core/random_write_stream/body_channel.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

constexpr std::int64_t kZeroWriteSize = 8192;

using ReadStreamRef = std::shared_ptr<ReadStream>;

// The caller's reference is emptied before the await, so a second call finds null and does
// nothing. Callers need not know whether a remote read was ever opened.
boost::asio::awaitable<void> close_stream(ReadStreamRef& stream) {
  if (!stream) co_return;
  auto closing = std::exchange(stream, nullptr);
  co_await ReadStream::close_async(std::move(closing));
}

KivError logged_client_error(std::string message) {
  platform::log::error(common::common_target(), "[random_read_write_stream] {}", message);
  return KivError::client_error_from_string(std::move(message));
}

// Completes [0, length) under the exclusive part data lock. The write quota
// of every byte it will write is taken before the remote read is opened: a
// part that cannot have it gives way without a request, where taking it write
// by write would open the read, fetch, and then drop it at the first write.
class Materialiser {
 public:
  Materialiser(const PartWriteStream& part, PartData& data, std::int64_t length)
      : part_(part),
        wc_(part.write_context),
        data_(data),
        length_(length) {}

  // Returns a yield when quota is short and an error when a read or write fails. Segments finished
  // before that stay covered, unless a failed write made write() drop the local data altogether.
  boost::asio::awaitable<PartResult<void>> run() {
    // Checked again although prepare_part did so, because another holder of the lock may have
    // completed the part in between.
    if (length_ <= 0 || !data_.covered.has_uncovered(0, length_)) co_return PartResult<void>{};
    if (is_blocked_uploaded_part(*wc_, data_))
      co_return std::unexpected(uploaded_part_read_unsupported(*wc_, part_.part_number));
    const auto remote = part_remote_read(*wc_, data_, part_.first_offset, length_);
    const auto plan =
        plan_segments(data_.covered, data_.zero_ranges, length_, remote ? remote->length : 0);
    // Must come before quota_needed: a part that gets a memory buffer here needs no quota, whereas
    // one still without local data is counted as a file.
    if (!data_.local) data_.local = take_memory_local_data(part_);
    if (const auto needed = quota_needed(plan); needed > 0) {
      if (!co_await file_slot::reserve_write_quota(*wc_, static_cast<std::uint64_t>(needed)))
        co_return yield_for_gc();
      prepaid_ = QuotaPermit(wc_->handles.write_quota, static_cast<std::uint64_t>(needed));
    }
    // One stream serves all remote segments of the plan. It is opened before the first write, so
    // if opening fails no file has been created for the part.
    if (plan.needs_remote) {
      auto opened = co_await open_remote_read_stream(*remote, *wc_, length_);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      stream_ = std::move(*opened);
    }
    // Local segments are already in place and pass through with the default success.
    for (const auto& segment : plan.segments) {
      PartResult<void> done;
      if (segment.kind == SegmentKind::Zero) {
        done = co_await write_zeros(segment.start, segment.end);
        if (done) {
          // The zeros are now real bytes in the local data, so the range moves from zero_ranges to
          // covered.
          data_.covered.insert(segment.start, segment.end);
          data_.zero_ranges.remove(segment.start, segment.end);
        }
      } else if (segment.kind == SegmentKind::FromRemote) {
        done = co_await read_remote(*remote, segment);
      }
      // No close is needed here: write() and read_remote() let go of the stream before they return
      // a failure.
      if (!done) co_return done;
    }
    co_await close_stream(stream_);
    // Guards against a plan that left a gap; without this the caller would upload bytes that were
    // never filled in.
    if (data_.covered.has_uncovered(0, length_)) {
      co_return std::unexpected(logged_client_error(fmt::format(
          "failed to materialize full local coverage for length {}, stream_id={}, bucket={}, "
          "key={}",
          length_, wc_->stream_id, wc_->bucket, wc_->key.get())));
    }
    co_return PartResult<void>{};
  }

 private:
  // Bytes of the plan's writes that the local data does not hold yet; a part
  // without local data yet gets a file, so all of them. Memory takes none.
  std::int64_t quota_needed(const SegmentPlan& plan) const {
    // Example for a file that already holds [0, 4096): a zero segment [0, 8192) adds 4096 and a
    // remote segment [8192, 16384) adds 8192, so 12288 bytes are reserved. The count goes by what
    // the file has written, not by the covered ranges, since bytes of an unfinished segment can be
    // in the file without being covered.
    if (data_.local && std::holds_alternative<MemoryData>(*data_.local)) return 0;
    const auto* file = data_.local ? std::get_if<FileData>(&*data_.local) : nullptr;
    std::int64_t needed = 0;
    for (const auto& segment : plan.segments) {
      if (segment.kind == SegmentKind::Local) continue;
      const std::int64_t length = segment.end - segment.start;
      needed += file ? file_slot::uncovered_bytes(file->written, segment.start, length) : length;
    }
    return needed;
  }

  // Called by each write, but creates storage only for the first. The buffer pool is asked once
  // more on the way, so a part counted as a file in quota_needed may still end up in memory.
  boost::asio::awaitable<KivResult<void>> ensure_local() {
    if (data_.local) co_return KivResult<void>{};
    auto created = co_await create_local_data(part_);
    if (!created) co_return std::unexpected(std::move(created.error()));
    data_.local = std::move(*created);
    co_return KivResult<void>{};
  }

  // The write with the quota taken beforehand, or (should it not cover the
  // write) the ordinary one that takes its own and may give way.
  boost::asio::awaitable<KivResult<file_slot::LocalWrite>> write_local(
      std::span<const std::uint8_t> bytes, std::int64_t pos) {
    // Only bytes new to the file use up quota: an 8192-byte write over a range of which 4096 bytes
    // are already written hands over 4096. They are added to the file's reserved count before the
    // write that relies on them.
    auto* file = std::get_if<FileData>(&*data_.local);
    const std::int64_t missing =
        file ? file_slot::uncovered_bytes(file->written, pos, std::ssize(bytes)) : 0;
    if (!prepaid_.hand_over(static_cast<std::uint64_t>(missing)))
      co_return co_await file_slot::write_at(*data_.local, *wc_, bytes, pos);
    if (file) file->reserved += missing;
    auto written = co_await file_slot::write_reserved_at(*data_.local, *wc_, bytes, pos);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return file_slot::LocalWrite::Written;
  }

  // On every failure the remote stream is released here, so callers just pass the result on.
  boost::asio::awaitable<PartResult<void>> write(platform::bytes::Bytes bytes, std::int64_t pos) {
    if (auto made = co_await ensure_local(); !made) {
      stream_.reset();  // dropped without the close call
      co_return std::unexpected(std::move(made.error()));
    }
    // The span must outlive the write: `bytes` stays alive in this frame.
    auto outcome = co_await write_local(std::span(bytes.data(), bytes.size()), pos);
    if (outcome && *outcome == file_slot::LocalWrite::Written) co_return PartResult<void>{};
    co_await close_stream(stream_);
    // A refused quota is no damage: the local data and its covered ranges stay, and a later run
    // goes on from them.
    if (outcome) co_return yield_for_gc();
    PartResult<void> written = std::unexpected(PartError(std::move(outcome.error())));
    // The local data can no longer be trusted: drop it and start over from the
    // remote source and the part's status.
    auto local = std::exchange(data_.local, std::nullopt);
    data_.covered.clear();
    data_.zero_ranges.clear();
    // The data was taken out of data_.local before this await, so the part no longer refers to
    // storage that is being deleted.
    co_await delete_local_data(std::move(*local), wc_);
    co_return written;
  }

  boost::asio::awaitable<PartResult<void>> write_zeros(std::int64_t from, std::int64_t to) {
    // Works in steps of at most kZeroWriteSize: 20000 bytes go out as 8192, 8192 and 3616. An
    // empty range writes nothing.
    for (std::int64_t pos = from; pos < to;) {
      const std::int64_t n = std::min(kZeroWriteSize, to - pos);
      auto zeros = zero_megabyte().slice(0, static_cast<std::size_t>(n));
      auto done = co_await write(std::move(zeros), pos);
      if (!done) co_return done;
      pos += n;
    }
    co_return PartResult<void>{};
  }

  boost::asio::awaitable<PartResult<void>> read_remote(const RemoteRead& remote,
                                                       const PartSegment& segment) {
    std::int64_t pos = segment.start;
    while (pos < segment.end) {
      // Positions in the plan are relative to the part, and remote.offset shifts them to the
      // source: with an offset of 8 MiB, position 4096 is read at 8 MiB + 4096.
      auto chunk =
          co_await ReadStream::read_async(stream_, remote.offset + pos, segment.end - pos, true);
      if (!chunk) {
        co_await close_stream(stream_);
        co_return std::unexpected(std::move(chunk.error()));
      }
      // The source ended before the segment did; the rest of the segment is filled with zeros.
      if (!*chunk) {
        auto done = co_await write_zeros(pos, segment.end);
        if (!done) co_return done;
        pos = segment.end;
        break;
      }
      const auto n =
          std::min<std::int64_t>(static_cast<std::int64_t>((*chunk)->size()), segment.end - pos);
      // An empty chunk would leave `pos` where it is and the loop would never end, so it is an
      // error, unlike the missing chunk above.
      if (n == 0) {
        co_await close_stream(stream_);
        co_return std::unexpected(logged_client_error(fmt::format(
            "remote read returned empty chunk at pos {}, stream_id={}, seg=[{}, {}), bucket={}, "
            "key={}",
            pos, wc_->stream_id, segment.start, segment.end, wc_->bucket, wc_->key.get())));
      }
      auto bytes = (*chunk)->slice(0, static_cast<std::size_t>(n));
      auto done = co_await write(std::move(bytes), pos);
      if (!done) co_return done;
      pos += n;
    }
    // Reached only when the whole segment is written. After a failure halfway the segment stays
    // uncovered and is read again from its start.
    data_.covered.insert(segment.start, pos);
    co_return PartResult<void>{};
  }

  // part_ and data_ are plain references: the caller has to keep both objects alive, and the data
  // lock held, until run() has finished.
  const PartWriteStream& part_;
  const std::shared_ptr<WriteContext> wc_;
  PartData& data_;
  const std::int64_t length_;
  // Write quota taken for the bytes this materialising is about to write. The
  // writes move it into their file's reserved count; what they did not use goes
  // back when the materialising ends, however it ends.
  QuotaPermit prepaid_;
  ReadStreamRef stream_;
};

}  // namespace

// Gives nothing both for a part without a usable source and for a blocked one. A caller that must
// tell them apart asks is_blocked_uploaded_part first, as run() does.
std::optional<RemoteRead> part_remote_read(const WriteContext& wc, const PartData& data,
                                           std::int64_t first_offset, std::int64_t length) {
  if (is_blocked_uploaded_part(wc, data)) return std::nullopt;
  return remote_segment_source(data.remote_source, first_offset, length);
}

bool is_blocked_uploaded_part(const WriteContext& wc, const PartData& data) {
  return !wc.uploaded_part_reads && std::holds_alternative<UploadedPartSource>(data.remote_source);
}

KivError uploaded_part_read_unsupported(const WriteContext& wc, std::int64_t part_number) {
  return logged_client_error(fmt::format(
      "get uploaded part is not supported, but part {} requires remote uploaded part read, "
      "stream_id={}, bucket={}, key={}",
      part_number, wc.stream_id, wc.bucket, wc.key.get()));
}

boost::asio::awaitable<PartResult<void>> prepare_part(PartRef part, std::shared_ptr<PartData> data,
                                                      std::int64_t length, bool skip_if_busy) {
  const auto& wc = *part->write_context;
  // Success here does not mean that the part is complete: with skip_if_busy set, a busy stream
  // leaves the gaps open. A caller that needs full coverage passes false.
  if (skip_if_busy && wc.busy.load()) co_return PartResult<void>{};
  {
    auto shared = co_await data->lock.read();
    if (!shared) co_return part_fail("part data lock is gone");
    // Under the shared lock a complete part returns without waiting for exclusive access. Both
    // answers are kept in locals, since the data may change once the lock is released.
    const bool complete = length <= 0 || !data->covered.has_uncovered(0, length);
    const bool blocked = !complete && is_blocked_uploaded_part(wc, *data);
    shared->unlock();
    data->changed->notify_waiters();
    if (complete) co_return PartResult<void>{};
    if (blocked) co_return std::unexpected(uploaded_part_read_unsupported(wc, part->part_number));
  }
  // The fair lock is awaited directly, so a holder that never notifies cannot
  // stall the materialising; the checks run again under it.
  auto exclusive = data->lock.try_write();
  if (!exclusive) {
    exclusive = co_await data->lock.write();
    if (!exclusive) co_return part_fail("part data lock is gone");
    // The wait for the lock may have been long, so the busy flag is read again before any quota is
    // taken or request sent.
    if (skip_if_busy && wc.busy.load()) {
      exclusive->unlock();
      data->changed->notify_waiters();
      co_return PartResult<void>{};
    }
  }
  Materialiser materialiser(*part, *data, length);
  auto result = co_await materialiser.run();
  // Done for success, error and yield alike, before the result is returned; the waiters are
  // notified after the unlock so that they can get the lock.
  exclusive->unlock();
  data->changed->notify_waiters();
  co_return result;
}

// Never waits for a buffer: no pool, none free, or a part too large all give nothing. The full
// part_size is compared, not the length being flushed, so the buffer also has room for later
// writes to the part. With 8 MiB parts and 4 MiB buffers the answer is always a file.
std::optional<PartInnerData> take_memory_local_data(const PartWriteStream& part) {
  const auto& wc = part.write_context;
  const auto& pool = wc->handles.buffer_pool;
  if (!pool || wc->part_size > pool->buffer_size()) return std::nullopt;
  auto buffer = pool->try_allocate();
  if (!buffer) return std::nullopt;
  return PartInnerData{MemoryData{std::move(*buffer), pool}};
}

// The client is needed only for a file, so a part that gets a buffer does not depend on it.
boost::asio::awaitable<KivResult<PartInnerData>> create_local_data(const PartWriteStream& part) {
  const auto& wc = part.write_context;
  if (auto memory = take_memory_local_data(part)) co_return std::move(*memory);
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::string key = wc->key.get();
  auto folder = co_await common::create_hashed_folder(
      *(*client)->runtime(), wc->handles.part_data_folder, wc->bucket, std::move(key));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Part number and offset make the name readable, and the fresh UUID keeps apart several files of
  // the same part. Part 3 at offset 16777216 gets a name starting with 3_16777216_.
  auto path =
      fmt::format("{}/{}_{}_{}.temp", *folder, part.part_number, part.first_offset, uuid_v7());
  auto slot = co_await file_slot::FileSlot::create(path, wc->handles.file_slot_pool);
  if (!slot) {
    co_await count_for_bucket(*wc, "kivclient.create.file.failed");
    co_return std::unexpected(std::move(slot.error()));
  }
  co_return PartInnerData{FileData{.path = std::move(path), .slot = std::move(*slot)}};
}

boost::asio::awaitable<KivResult<std::shared_ptr<ReadStream>>> open_remote_read_stream(
    const RemoteRead& remote, const WriteContext& wc, std::int64_t read_size) {
  auto client = wc.client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Bytes of an uploaded part are addressed by upload id and part number, and the stream is
  // created directly. Without an upload id the source is an object, and the client opens the
  // stream.
  if (remote.upload_id) {
    read_stream::ReadStreamOptions options;
    options.bucket = wc.bucket;
    options.key = remote.key;
    options.etag = remote.etag;
    options.size = remote.source_size;
    options.uploaded_part = read_stream::UploadedPart{.upload_id = *remote.upload_id,
                                                      .part_number = remote.part_number};
    options.sse = wc.settings.sse;
    options.fetch_resources.buffer_pool = (*client)->buffer_pool();
    options.max_window = read_size;
    co_return ReadStream::create(*client, std::move(options));
  }
  // The stream knows the object as ending where the part's remote bytes end:
  // its read-ahead then stops at the part instead of fetching (and holding)
  // windows of the following parts, which nobody reads.
  KivClient::ReadStreamRequest request{
      .bucket = wc.bucket,
      .key = remote.key,
      .etag = remote.etag,
      .size = std::min(remote.source_size, remote.offset + remote.length),
      .part_size = read_size,
      .sse = wc.settings.sse,
      .crc_check = false};
  // With an object of 20 MiB and remote bytes [8, 16) MiB for this part, the size given is 16 MiB;
  // for [16, 20) MiB it is the full 20 MiB.
  co_return co_await (*client)->new_read_stream(std::move(request));
}

}  // namespace kivnativeclient_core::random_write_stream
