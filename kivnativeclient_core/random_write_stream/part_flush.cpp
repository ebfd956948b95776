/*
 * Flushes the first `length` bytes of one part and records the result in the part's status.
 * front_flush_part checks the call, takes the part state lock and hands over to do_front_flush,
 * which moves the status out of its slot, chooses between no request, a copy on the service, an
 * empty put and an upload, and fills the slot again before it returns. The part data lock is taken
 * inside the state lock, so code that needs both has to keep that order. The other functions build
 * or read the Uploaded record, or turn it into a range of the finished object once the multipart
 * upload completes.
 */
#include "kivnativeclient_core/random_write_stream/part_flush.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/part_upload.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using Context = random_write_stream_context::RandomWriteStreamContext;

// The part as the whole object: from its completed local data, or streamed.
boost::asio::awaitable<KivResult<UploadedObjectInfo>> put_content(PartRef part,
                                                                  std::shared_ptr<PartData> data,
                                                                  std::int64_t length,
                                                                  WriteCondition condition,
                                                                  PartFlushMode mode) {
  if (mode == PartFlushMode::ForceRecycle)
    co_return co_await put_object_stream(std::move(part), std::move(data), length,
                                         std::move(condition.if_match), condition.forbid_overwrite);
  co_return co_await put_object(std::move(part), std::move(data), length,
                                std::move(condition.if_match), condition.forbid_overwrite);
}

// The part into the multipart upload: from local data when that holds all of
// it (always so after the ordinary flush completed it), else streamed.
boost::asio::awaitable<KivResult<UploadedPartInfo>> upload_content(PartRef part,
                                                                   std::shared_ptr<PartData> data,
                                                                   std::string upload_id,
                                                                   std::int64_t length,
                                                                   PartFlushMode mode) {
  // Read before the calls below, because they move `part` in the same argument list and arguments
  // are evaluated in no fixed order.
  const std::int64_t number = part->part_number;
  if (mode == PartFlushMode::ForceRecycle) {
    const bool covered = co_await is_fully_covered(data, length);
    if (!covered)
      co_return co_await upload_part_stream(std::move(part), std::move(data), std::move(upload_id),
                                            number, length);
  }
  auto uploaded = co_await upload_part(std::move(part), std::move(data), std::move(upload_id),
                                       number, length, false);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  // A skipped upload leaves no etag to put into an Uploaded status, so it counts as a failure
  // here.
  if (!*uploaded) co_return fail("part upload was skipped");
  co_return std::move(**uploaded);
}

std::string_view guard_label(PartFlushMode mode) {
  return mode == PartFlushMode::ForceRecycle ? "front_flush_for_force_recycle" : "front_flush";
}

}  // namespace

// The answer is a snapshot taken under the shared data lock, which is released before returning.
// With [0, 4096) and [8192, 12288) covered, a length of 4096 gives true and one of 8192 gives
// false.
boost::asio::awaitable<bool> is_fully_covered(std::shared_ptr<PartData> data, std::int64_t length) {
  auto guard = co_await data->lock.read();
  const bool covered = !data->covered.has_uncovered(0, length);
  if (guard) {
    guard->unlock();
    data->changed->notify_waiters();
  }
  co_return covered;
}

boost::asio::awaitable<PartResult<void>> front_flush_part(PartRef part, std::int64_t length,
                                                          PartFlushMode mode) {
  // A copy of the shared pointer, so the context outlives the suspensions below.
  const auto wc = part->write_context;
  if (length < 0 || length > wc->part_size)
    co_return part_fail("assertion failed: length >= 0 && length <= self.write_context.part_size");
  if (auto attached = ensure_attached(*wc); !attached)
    co_return std::unexpected(std::move(attached.error()));
  CancelSafetyGuard guard(wc, std::string(guard_label(mode)));
  auto state = co_await part->state_lock.write();
  if (!state) co_return part_fail("PartWriteStream state lock is gone");
  auto flushed = co_await do_front_flush(part, length, mode);
  // Reached for success, error and yield alike, with the state lock still held. The stream is
  // marked only after the unlock, so mark_failed_by runs without that lock.
  guard.finish();
  state->unlock();
  // The yield test must come first: error() is null for a yield and is dereferenced here.
  if (!flushed && !flushed.error().is_yield()) mark_failed_by(*wc, *flushed.error().error());
  co_return flushed;
}

boost::asio::awaitable<PartResult<void>> front_flush_for_force_recycle(PartRef part,
                                                                       std::int64_t length) {
  co_return co_await front_flush_part(std::move(part), length, PartFlushMode::ForceRecycle);
}

// Initial and Failed carry no modification and end at the default. do_front_flush returns early
// for a Failed part, so there the default serves parts that were never written.
Modification modification_of(const PartStatus& status) {
  if (const auto* modified = std::get_if<PartModified>(&status.state))
    return modified->modification;
  if (const auto* flushed = std::get_if<PartFlushed>(&status.state)) return flushed->modification;
  if (const auto* uploaded = std::get_if<PartUploaded>(&status.state))
    return uploaded->modification;
  return Modification{1, Timestamp::now()};
}

// Only the text of the error survives in the status; do_front_flush hands that text back on each
// later flush of the part.
void mark_part_failed(std::optional<PartStatus>& slot, std::shared_ptr<PartData> data,
                      const PartError& error) {
  slot = PartStatus{PartFailed{error.text()}, std::move(data)};
}

boost::asio::awaitable<void> mark_uploaded(const PartWriteStream& part,
                                           std::optional<PartStatus>& slot,
                                           std::shared_ptr<PartData> data,
                                           Modification modification, std::string key,
                                           std::string upload_id, std::string etag,
                                           std::int64_t length) {
  const auto& wc = *part.write_context;
  // If neither condition holds, remote_source stays as it was, and only the status learns of the
  // upload.
  if (upload_id.empty() || wc.uploaded_part_reads) {
    auto guard = co_await data->lock.write();
    if (upload_id.empty())
      data->remote_source = RemoteObjectSource{key, etag, length};
    else
      data->remote_source = UploadedPartSource{key, upload_id, etag, part.part_number, length};
    if (guard) guard->unlock();
    data->changed->notify_waiters();
  }
  // The strings are moved here, so the copies into remote_source have to come before this
  // statement; the same goes for `data`, whose lock and waiters are used above.
  slot = PartStatus{PartUploaded{std::move(key), std::move(upload_id), std::move(etag), length,
                                 Timestamp::now(), modification},
                    std::move(data)};
}

// Hands the error back so that a caller can settle the status and return in one expression.
// `previous` must be the status that was moved out of the slot, since its data is what a Failed
// status keeps.
PartError settle_status(std::optional<PartStatus>& slot, PartStatus previous, PartError error) {
  if (error.is_yield()) {
    slot = std::move(previous);
  } else {
    mark_part_failed(slot, previous.data, error);
  }
  return error;
}

boost::asio::awaitable<PartResult<void>> do_front_flush(PartRef part, std::int64_t length,
                                                        PartFlushMode mode) {
  const auto wc = part->write_context;
  if (!part->status)
    co_return std::unexpected(status_none(*wc, mode == PartFlushMode::ForceRecycle
                                                   ? "do_front_flush_for_force_recycle"
                                                   : "do_front_flush"));
  // Read once: the check, the choice of request and the recorded status then all speak of the same
  // upload, even if the context's id changes during an await.
  const std::string upload_id = wc->upload_id.get();
  // An empty upload id stands for an object written with a single put, and such an object has only
  // part 1.
  if (upload_id.empty() && part->part_number != 1)
    co_return part_fail("assertion failed: upload_id.as_str() != \"\" || self.part_number == 1");
  const auto remote = remote_object(*wc);
  const auto condition = write_condition(*wc);
  // From here to the return the slot is empty, and every path out has to fill it. Otherwise the
  // part would have no status, which get_uploaded_part and the next flush answer with an error.
  PartStatus taken = std::move(*part->status);
  part->status.reset();
  const bool multipart = !upload_id.empty();
  // A second owner of the data, because `taken` is moved away on the keep and failure paths while
  // the data is still needed for the new status.
  const auto data = taken.data;
  auto keep = [&]() -> PartResult<void> {
    part->status = std::move(taken);
    return {};
  };

  enum class Step { Upload, CopyPart, EmptyObject, CopyObject };
  Step step = Step::Upload;
  switch (taken.kind()) {
    // A failed part stays failed and sends no request. The message is copied out first, as the
    // next statement moves the state that holds it.
    case PartKind::Failed: {
      auto message = std::get<PartFailed>(taken.state).message;
      part->status = std::move(taken);
      co_return part_fail(message);
    }
    // The part is already up if it went to the same target with the same length. For example, a
    // part uploaded with 4 MiB under the current upload id is kept for a flush of 4 MiB, but goes
    // up again for one of 5 MiB or under a new upload id.
    case PartKind::Uploaded: {
      const auto& uploaded = std::get<PartUploaded>(taken.state);
      if (multipart && uploaded.upload_id == upload_id && uploaded.length == length)
        co_return keep();
      if (!multipart && uploaded.key == wc->key.get() && uploaded.upload_id.empty() &&
          uploaded.length == length)
        co_return keep();
      break;
    }
    // An untouched part can be copied on the service. With 8 MiB parts and a remote object of 20
    // MiB, the part at 8 MiB ends at 16 MiB and is copied, while a full part at 16 MiB would end
    // at 24 MiB and is uploaded. A whole-object copy is given no range, so there the sizes must be
    // equal.
    case PartKind::Initial:
      if (multipart && remote && remote->size >= part->first_offset + length)
        step = Step::CopyPart;
      else if (!multipart && length > 0 && remote && remote->size == length)
        step = Step::CopyObject;
      break;
    case PartKind::Modified:
    case PartKind::Flushed:
      break;
  }
  // An empty one-part object is one empty put, whatever the local data holds.
  if (!multipart && length == 0) step = Step::EmptyObject;

  // Taken while `taken` is still whole; the failure paths below move from it.
  const Modification modification = modification_of(taken);
  switch (step) {
    case Step::CopyPart: {
      auto copied = co_await Context::upload_part_copy(
          wc, upload_id, part->part_number, remote->key, part->first_offset, length, remote->etag);
      if (!copied) {
        PartError error(std::move(copied.error()));
        mark_part_failed(part->status, data, error);
        co_return std::unexpected(std::move(error));
      }
      co_await mark_uploaded(*part, part->status, data, modification, copied->key, upload_id,
                             copied->etag, length);
      co_return PartResult<void>{};
    }
    case Step::EmptyObject: {
      auto put = co_await Context::put_object(wc, condition.if_match, condition.forbid_overwrite);
      if (!put)
        co_return std::unexpected(settle_status(part->status, std::move(taken), put.error()));
      // The context's remote object is replaced before the status, so the next flush takes its
      // size, key and etag from this put.
      set_remote_object(*wc, RemoteObject{put->key, put->etag, 0, put->crc64});
      co_await mark_uploaded(*part, part->status, data, modification, put->key, "", put->etag, 0);
      co_return PartResult<void>{};
    }
    case Step::CopyObject: {
      auto copied = co_await Context::copy_object(wc, remote->key, remote->etag, condition);
      if (!copied)
        co_return std::unexpected(settle_status(part->status, std::move(taken), copied.error()));
      // The copy has the content of its source, so the known crc64 is carried over; key and etag
      // are those of the new object.
      set_remote_object(*wc, RemoteObject{copied->key, copied->etag, length, remote->crc64});
      co_await mark_uploaded(*part, part->status, data, modification, copied->key, "", copied->etag,
                             length);
      co_return PartResult<void>{};
    }
    case Step::Upload:
      break;
  }

  PartFlushMode body = mode;
  // Once this succeeds, the local data covers [0, length) and the upload can read all of it
  // locally. A recycling flush skips the step, as it may not write locally.
  if (mode == PartFlushMode::Ordinary) {
    auto prepared = co_await prepare_part(part, data, length, false);
    // Short of the write quota to complete the part locally (the materialising
    // then sent nothing), the part goes up streamed as under quota pressure:
    // giving way would only wait for quota that this flush itself holds.
    if (!prepared && prepared.error().is_yield())
      body = PartFlushMode::ForceRecycle;
    else if (!prepared)
      co_return std::unexpected(settle_status(part->status, std::move(taken), prepared.error()));
  }
  if (!multipart) {
    auto put = co_await put_content(part, data, length, condition, body);
    if (!put) co_return std::unexpected(settle_status(part->status, std::move(taken), put.error()));
    set_remote_object(*wc, RemoteObject{put->key, put->etag, length, put->crc64});
    co_await mark_uploaded(*part, part->status, data, modification, put->key, "", put->etag,
                           length);
    co_return PartResult<void>{};
  }
  auto uploaded = co_await upload_content(part, data, upload_id, length, body);
  if (!uploaded)
    co_return std::unexpected(settle_status(part->status, std::move(taken), uploaded.error()));
  co_await mark_uploaded(*part, part->status, data, modification, uploaded->key, upload_id,
                         uploaded->etag, length);
  co_return PartResult<void>{};
}

// The record is a set of copies made under the state lock, so it stays valid after a later flush
// replaces the status.
boost::asio::awaitable<KivResult<UploadedPartRecord>> get_uploaded_part(PartRef part) {
  auto guard = co_await part->state_lock.read();
  if (!guard) co_return fail("PartWriteStream state lock is gone");
  if (!part->status)
    co_return std::unexpected(status_none(*part->write_context, "get_uploaded_part"));
  const auto* uploaded = std::get_if<PartUploaded>(&part->status->state);
  if (!uploaded) co_return fail("status is not uploaded");
  co_return UploadedPartRecord{uploaded->upload_id, uploaded->etag, part->part_number,
                               uploaded->length};
}

boost::asio::awaitable<void> mark_multipart_completed(PartRef part, std::string upload_id,
                                                      std::string key, std::string etag,
                                                      std::int64_t total_size) {
  auto guard = co_await part->state_lock.write();
  if (!guard) co_return;
  const auto& wc = *part->write_context;
  if (!part->status) {
    platform::log::warn(common::common_target(),
                        "[random_read_write_stream] skip marking completed multipart upload "
                        "because status is None, bucket {}, key {}, part_number {}",
                        wc.bucket, wc.key.get(), part->part_number);
    co_return;
  }
  auto* uploaded = std::get_if<PartUploaded>(&part->status->state);
  // A part that was modified again, or belongs to another upload, is left alone: the completed
  // object is not the source of its current state.
  if (!uploaded || uploaded->upload_id != upload_id) co_return;
  uploaded->key = key;
  uploaded->upload_id.clear();
  uploaded->etag = etag;
  // The last part may be short. With 8 MiB parts and a total of 20 MiB, the part at 16 MiB gets 4
  // MiB, and one at 24 MiB would come out negative and gets 0.
  uploaded->length = std::clamp<std::int64_t>(total_size - part->first_offset, 0, wc.part_size);
  uploaded->uploaded_at = Timestamp::now();
  const auto data = part->status->data;
  auto data_guard = co_await data->lock.write();
  // The size here is that of the whole object, not of the part, since reads address the object
  // through the part's first_offset. Key and etag were copied into the status above and can be
  // moved now.
  data->remote_source = RemoteObjectSource{std::move(key), std::move(etag), total_size};
  if (data_guard) data_guard->unlock();
  data->changed->notify_waiters();
}

}  // namespace kivnativeclient_core::random_write_stream
