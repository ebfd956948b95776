// The upload of one idle full part by the background flush: into the stream's
// open multipart upload, stepping aside whenever a foreground operation wants
// the stream, and leaving the part Modified when anything goes wrong.
#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/part_upload.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {

// The part step under the part state lock; none when it stepped aside.
boost::asio::awaitable<std::optional<rws::PartError>> flush_part(const rws::PartRef& part,
                                                                 const std::string& upload_id) {
  auto& wc = *part->write_context;
  // A missing status is returned as an error, unlike the busy and not-Modified cases below, which
  // return nothing and leave the part for a later try.
  if (!part->status) co_return rws::PartError(rws::status_none(wc, "do_background_flush"));
  if (wc.busy.load()) co_return std::nullopt;
  // The status leaves its slot here, so each early return below must put it back. Otherwise the
  // next call would find no status and report an error.
  auto status = std::move(*part->status);
  part->status.reset();
  const auto* modified = std::get_if<rws::PartModified>(&status.state);
  if (!modified) {
    part->status = std::move(status);
    co_return std::nullopt;
  }
  // Copied out now because modified points into status, which keep_modified moves away.
  const auto modification = modified->modification;
  auto data = status.data;
  auto keep_modified = [&] { part->status = std::move(status); };
  auto prepared = co_await rws::prepare_part(part, data, wc.part_size, true);
  if (!prepared) {
    keep_modified();
    co_return std::move(prepared.error());
  }
  // Checked again because a foreground operation may have started while prepare_part was awaited.
  if (wc.busy.load()) {
    keep_modified();
    co_return std::nullopt;
  }
  auto uploaded =
      co_await rws::upload_part(part, data, upload_id, part->part_number, wc.part_size, true);
  if (!uploaded) {
    keep_modified();
    co_return rws::PartError(std::move(uploaded.error()));
  }
  // The outer result carries an error, while an empty inner one means that nothing was uploaded.
  // The latter counts as stepping aside.
  if (!*uploaded) {
    keep_modified();
    co_return std::nullopt;
  }
  co_await rws::mark_uploaded(*part, part->status, data, modification, (*uploaded)->key, upload_id,
                              (*uploaded)->etag, wc.part_size);
  co_return std::nullopt;
}

}  // namespace

// Tries the stream's background upload lock, reads the upload id under it, then waits for the
// part's state lock and runs flush_part. Having no upload lock or no upload id ends the call
// quietly. Parameters are taken by value so that they live as long as the coroutine.
boost::asio::awaitable<void> do_background_flush(rws::PartRef part, UploadPermit permit,
                                                 std::string bucket,
                                                 std::shared_ptr<MetricsSink> metrics) {
  auto wc = part->write_context;
  std::optional<KivError> failure;
  if (auto attached = rws::ensure_attached(*wc); !attached) {
    failure = std::move(attached.error());
  } else {
    auto upload_guard = wc->background_upload_lock->try_read();
    if (!upload_guard) co_return;
    const auto upload_id = wc->upload_id.get();
    if (upload_id.empty()) co_return;
    rws::CancelSafetyGuard safety(wc, "background_flush");
    std::optional<rws::PartError> error;
    {
      auto state = co_await part->state_lock.write();
      if (state) error = co_await flush_part(part, upload_id);
    }
    // Reached only if the flush ran to its end; a coroutine destroyed at an await leaves the guard
    // unfinished.
    safety.finish();
    if (error) {
      // A yield is counted and logged but does not mark the stream failed here, while another
      // error does.
      if (error->is_yield()) {
        failure = error->to_kiv_error();
      } else {
        rws::mark_failed_by(*wc, *error->error());
        failure = *error->error();
      }
    }
  }
  if (!failure) co_return;
  if (metrics) {
    const MetricLabel labels[] = {{"bucket", bucket}};
    co_await metrics->counter(metrics::names::kBackgroundFlushFailed, 1, labels);
  }
  platform::log::warn(common::common_target(),
                      "[write_stream_context] background flush failed, bucket: {}, key: {}, {}",
                      bucket, wc->key.get(), rws::error_text(*failure));
  // On the failure path the permit is held until the metric and the warning are out; the early
  // returns leave it to the parameter's destruction.
  permit.reset();
}

}  // namespace kivnativeclient_core::random_write_stream_context
