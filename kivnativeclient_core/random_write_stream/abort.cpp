// Abort of a stream's multipart upload, and the close-and-invalidate that
// brings a stream to its final state when its context closes.
#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using Context = random_write_stream_context::RandomWriteStreamContext;

// Opened and PendingDelete become Failed with `reason`; true when the stream
// is Closed or Detached, which leaves nothing to abort.
bool enter_abort_state(WriteContext& wc, const std::string& reason) {
  // Statuses in the default branch, such as Failed, keep the reason they already have and still
  // let the abort go on.
  switch (kind_of(*wc.status_snapshot())) {
    case StatusKind::Closed:
    case StatusKind::Detached:
      return true;
    case StatusKind::Opened:
    case StatusKind::PendingDelete:
      swap_status(wc, StatusFailed{reason});
      return false;
    default:
      return false;
  }
}

// Takes the write context rather than the stream, and by value, so the spawned task keeps it alive
// after its caller has returned. The permit is held until the coroutine ends, and so covers the
// whole abort request.
boost::asio::awaitable<void> abort_in_background(std::shared_ptr<WriteContext> wc) {
  auto permit = co_await Context::acquire_upload_permit(*wc);
  if (auto aborted = co_await Context::abort_multipart_upload(wc); !aborted)
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] try to abort multipart upload failed in "
                         "background, bucket {}, key {}, error {}",
                         wc->bucket, wc->key.get(), error_text(aborted.error()));
}

// Holds the operation lock for the whole abort, because try_abort_multipart_upload does not take
// it. A missing lock is the only error returned here; a refused abort request is logged and still
// ends in success.
boost::asio::awaitable<KivResult<void>> abort_with(StreamRef stream, std::string reason,
                                                   bool background) {
  auto operation = co_await lock_operation(stream->write_context);
  if (!operation) co_return fail("write stream operation lock is gone");
  co_await try_abort_multipart_upload(std::move(stream), std::move(reason), background);
  co_return KivResult<void>{};
}

}  // namespace

boost::asio::awaitable<void> try_abort_multipart_upload(StreamRef stream, std::string reason,
                                                        bool background) {
  const auto wc = stream->write_context;
  clear_writeback_mark(*wc);
  // A Closed or Detached stream still has its parts recycled below; `finished` only holds back the
  // request to the service.
  const bool finished = enter_abort_state(*wc, reason);
  auto parts = all_parts(*stream);
  co_await recycle_parts(wc, std::move(parts),
                         background ? RecycleJob::Background : RecycleJob::Front);
  // Without an upload id there is no multipart upload to name in an abort request.
  if (wc->upload_id.get().empty() || finished) co_return;
  if (background) {
    auto client = wc->client_or_error();
    // The spawned task needs the client's runtime, so without a client the request to the service
    // is left out.
    if (client && !wc->upload_id.get().empty())
      (*client)->runtime()->spawn(abort_in_background(wc));
    co_return;
  }
  auto permit = co_await Context::acquire_upload_permit(*wc);
  if (auto aborted = co_await Context::abort_multipart_upload(wc); !aborted)
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] try to abort multipart upload failed, bucket "
                         "{}, key {}, error {}",
                         wc->bucket, wc->key.get(), error_text(aborted.error()));
}

boost::asio::awaitable<KivResult<void>> async_abort(StreamRef stream) {
  std::string reason = "invoke async_abort";
  co_return co_await abort_with(std::move(stream), std::move(reason), false);
}

boost::asio::awaitable<KivResult<void>> background_async_abort(StreamRef stream) {
  std::string reason = "invoke background_async_abort";
  co_return co_await abort_with(std::move(stream), std::move(reason), true);
}

// Each pass takes the operation lock and flushes the stream if it is Opened. A flush that yields
// for want of quota starts another pass, a success leads on to Invalid, and another failure leaves
// the stream Failed. A failed flush is still reported as success to the caller, who finds it in
// the status and the log.
boost::asio::awaitable<KivResult<void>> async_close_and_invalid(StreamRef stream) {
  const auto wc = stream->write_context;
  std::uint64_t retries = 0;
  for (;;) {
    auto operation = co_await lock_operation(wc);
    if (!operation) co_return fail("write stream operation lock is gone");
    if (kind_of(*wc->status_snapshot()) == StatusKind::Opened) {
      auto flushed = co_await front_flush(stream);
      // Nothing in this loop raises `retries` directly, so the bound depends on backoff_sleep
      // counting it up.
      const bool may_retry = retries < wc->max_quota_retries;
      if (!flushed && flushed.error().is_yield() && may_retry) {
        // Releasing the lock before the sleep lets other operations on the stream proceed. The
        // next pass locks again and reads the status anew, since it may have changed meanwhile.
        operation.reset();
        co_await Context::backoff_sleep(*wc, retries);
        continue;
      }
      if (flushed) {
        wc->modified.store(false);
        // The bytes are already flushed at this point, so a failure to sync the attributes is only
        // a warning and the stream still becomes Invalid.
        if (auto synced = co_await Context::set_object_meta(wc); !synced)
          platform::log::warn(common::common_target(),
                              "[random_read_write_stream] sync attr before invalid failed, "
                              "bucket: {}, key: {}, {}",
                              wc->bucket, wc->key.get(), error_text(synced.error()));
      } else {
        // The service does not hold the stream's bytes: keep them locally, the
        // stream Failed and its upload as it stands, and say so loudly.
        const auto text = flushed.error().is_yield() ? std::string("write quota exhausted")
                                                     : flushed.error().text();
        platform::log::error(common::common_target(),
                             "[random_read_write_stream] try to flush failed, bucket: {}, key: "
                             "{}, {}",
                             wc->bucket, wc->key.get(), text);
        mark_failed(*wc, text);
        clear_writeback_mark(*wc);
        // Returning before recycle_parts is what keeps the local data.
        co_return KivResult<void>{};
      }
    }
    // Read again because the flush may have changed the status. Failed and Invalid keep their
    // first reason; other kinds, Closed included, become Invalid.
    const auto kind = kind_of(*wc->status_snapshot());
    if (kind != StatusKind::Failed && kind != StatusKind::Invalid)
      swap_status(*wc, StatusInvalid{"invoke async_invalid due to context closed"});
    clear_writeback_mark(*wc);
    auto parts = all_parts(*stream);
    co_await recycle_parts(wc, std::move(parts), RecycleJob::Invalidate);
    co_return KivResult<void>{};
  }
}

}  // namespace kivnativeclient_core::random_write_stream
