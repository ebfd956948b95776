// The front flush of a stream: every part the service does not hold yet goes
// up (a single put for a one-part file, else parts of one multipart upload
// completed at the end), so that the service holds the stream's bytes.
#include <fmt/format.h>

#include <algorithm>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using Context = random_write_stream_context::RandomWriteStreamContext;

// A part task that keeps its upload permit until it ends.
boost::asio::awaitable<PartResult<void>> flush_part_task(
    PartRef part, std::int64_t length, PartFlushMode mode,
    random_write_stream_context::UploadPermit permit) {
  auto flushed = co_await front_flush_part(std::move(part), length, mode);
  // Released explicitly before the result is handed over, so that the spawn loop in front_flush
  // can start the next part without waiting for this task to be joined.
  permit.reset();
  co_return flushed;
}

// Takes its own upload permit, so the caller must have let go of its permit first; holding one
// while waiting for another could block for good when permits run out.
boost::asio::awaitable<PartResult<EtagSize>> complete(const std::shared_ptr<WriteContext>& wc,
                                                      const std::vector<PartRef>& parts,
                                                      const WriteCondition& condition) {
  const std::string upload_id = wc->upload_id.get();
  auto permit = co_await Context::acquire_upload_permit(*wc);
  std::vector<random_write_stream_context::CompletedPart> list;
  std::int64_t total = 0;
  for (const auto& part : parts) {
    auto uploaded = co_await get_uploaded_part(part);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    // A part uploaded under another id cannot be listed in this upload, so a mismatch ends the
    // flush before the service is asked to complete it.
    if (uploaded->upload_id != upload_id)
      co_return part_fail(fmt::format("part {} was uploaded into {} instead of {}",
                                      part->part_number, uploaded->upload_id, upload_id));
    list.push_back({part->part_number, uploaded->etag});
    // The size comes from what was uploaded, not from the stream's current size: 30 bytes in parts
    // of 8 add up as 8 + 8 + 8 + 6.
    total += uploaded->length;
  }
  auto completed =
      co_await Context::complete_multipart_upload(wc, std::move(list), total, condition);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  // Recorded only after the service has confirmed the completion; from then on a flush of an
  // unmodified stream is answered from here.
  set_remote_object(*wc, RemoteObject{completed->key, completed->etag, total, completed->crc64});
  for (const auto& part : parts)
    co_await mark_multipart_completed(part, upload_id, completed->key, completed->etag, total);
  co_return EtagSize{completed->etag, static_cast<std::uint64_t>(total)};
}

}  // namespace

// Drops parts that are no longer valid, returns early if nothing changed, and then takes one of
// two ways: a stream of one part is flushed in place, a longer one in parallel tasks that are
// joined before completion.
boost::asio::awaitable<PartResult<EtagSize>> front_flush(StreamRef stream, PartFlushMode mode) {
  const auto wc = stream->write_context;
  // Splits the parts by the stream's present size; those removed are recycled even when there is
  // nothing to upload.
  auto sets = get_or_create_part_streams(*stream, false, 0);
  co_await recycle_parts(wc, std::move(sets.removed), RecycleJob::Front);
  if (auto remote = remote_object(*wc); remote && !wc->modified.load())
    co_return EtagSize{remote->etag, static_cast<std::uint64_t>(remote->size)};
  if (sets.valid.empty())
    co_return part_fail("assertion failed: valid_part_write_streams.len() >= 1");
  const auto condition = write_condition(*wc);

  if (sets.valid.size() == 1) {
    const auto& part = sets.valid.front();
    auto permit = co_await Context::acquire_upload_permit(*wc);
    // The only part has the whole stream as its length.
    if (auto flushed = co_await front_flush_part(part, wc->size.load(), mode); !flushed)
      co_return std::unexpected(std::move(flushed.error()));
    const std::string upload_id = wc->upload_id.get();
    auto uploaded = co_await get_uploaded_part(part);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    if (uploaded->upload_id != upload_id)
      co_return part_fail(
          fmt::format("part 1 was uploaded into {} instead of {}", uploaded->upload_id, upload_id));
    // Without an upload id the part went up as the whole object and the flush is done. With one,
    // for example when a longer stream was truncated to a single part, the upload still has to be
    // completed.
    if (upload_id.empty())
      co_return EtagSize{uploaded->etag, static_cast<std::uint64_t>(uploaded->length)};
    // Let go here because complete acquires a permit of its own.
    permit.reset();
    co_return co_await complete(wc, sets.valid, condition);
  }

  // An upload may exist already, for instance because quota pressure sent a part up early; it is
  // used again so that such parts still count.
  if (wc->upload_id.get().empty()) {
    auto permit = co_await Context::acquire_upload_permit(*wc);
    if (auto created = co_await Context::create_multipart_upload(wc); !created)
      co_return std::unexpected(std::move(created.error()));
  }
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::int64_t size = wc->size.load();
  std::vector<platform::async::JoinHandle<PartResult<void>>> tasks;
  tasks.reserve(sets.valid.size());
  for (const auto& part : sets.valid) {
    // Acquired before the task is spawned, so the number of parts in flight never exceeds the
    // permits.
    auto permit = co_await Context::acquire_upload_permit(*wc);
    // Only the last part can be shorter: with 30 bytes and parts of 8 it starts at 24 and has 6.
    const std::int64_t length = std::min(wc->part_size, size - part->first_offset);
    tasks.push_back(
        (*client)->runtime()->spawn_spread(flush_part_task(part, length, mode, std::move(permit))));
  }
  std::optional<PartError> first_failure;
  // Every task is joined even after a failure, so that no part is still being uploaded when the
  // caller releases the operation lock. The first failure in part order is the one reported.
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (first_failure) continue;
    // The join itself fails when the task ended without a result; this becomes a client error,
    // while a part's own error is passed on as it is, so a yield stays a yield for the retry
    // loops.
    if (!joined)
      first_failure = PartError(KivError::client_error_from_string(joined.error().message));
    else if (!*joined)
      first_failure = std::move(joined->error());
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  co_return co_await complete(wc, sets.valid, condition);
}

}  // namespace kivnativeclient_core::random_write_stream
