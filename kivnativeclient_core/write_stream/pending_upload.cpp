/*
 * Finishes or discards an upload from its stored record. A commit either puts an empty object,
 * when the record has no upload id, or turns the record into a CompletionRequest, completes it
 * with retries and compares the CRC-64. An abort sends a single request and logs a failure. The
 * blocking variants run the same coroutines through the client.
 */
#include "kivnativeclient_core/write_stream/pending_upload.h"

#include <fmt/format.h>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/write_stream/completion.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::write_stream {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "kivnativeclient_core::write_stream";

// T is the value inside KivResult, so the void results of commit and abort fit as well.
template <class T>
KivResult<T> run_on(KivClient& client, asio::awaitable<KivResult<T>> body) {
  return client.run_blocking(std::move(body));
}

}  // namespace

asio::awaitable<KivResult<void>> commit_pending_upload_async(std::shared_ptr<KivClient> client,
                                                             PendingUpload pending) {
  // Without an upload id there are no parts to complete, so the object is created by a plain put.
  // Unlike the completion below, the put passes on the full write options and the metadata.
  if (pending.upload_id.empty()) {
    ByteChunks empty_body = std::vector<platform::bytes::Bytes>{};
    auto put = co_await client->put_object_from_buffer_async(
        pending.bucket, pending.key, std::move(empty_body), 0, pending.write, pending.meta);
    if (!put) {
      platform::log::error(kTarget,
                           "[pending_upload] put empty object in bucket {} with key {} failed, {}",
                           pending.bucket, pending.key, put.error().format_message());
      co_return std::unexpected(std::move(put.error()));
    }
    co_return KivResult<void>{};
  }
  // The fields are filled by position and must follow the declaration order of CompletionRequest.
  // Bucket, key and upload id are all strings, so swapping them would still compile.
  CompletionRequest request{pending.bucket,
                            pending.key,
                            pending.upload_id,
                            {},
                            pending.write.forbid_overwrite,
                            pending.write.if_match,
                            pending.write.sse,
                            pending.size,
                            pending.idempotent_id,
                            client->max_retry_count()};
  // Parts keep the order of the record; nothing is sorted here.
  for (const auto& [number, etag] : pending.uploaded_parts) request.parts.push_back({number, etag});
  // The empty function means that attempts are not counted for a pending upload.
  auto completed = co_await complete_with_recovery(client, std::move(request), "[pending_upload]",
                                                   std::function<void(std::int64_t)>{});
  if (!completed) {
    platform::log::error(kTarget,
                         "[pending_upload] complete multipart upload in bucket {} with key {} "
                         "failed, upload id {}, {}",
                         pending.bucket, pending.key, pending.upload_id,
                         completed.error().format_message());
    co_return std::unexpected(std::move(completed.error()));
  }
  // A CRC-64 the service did not send (0) is not compared.
  if (pending.crc64 && completed->crc64 != 0 && *pending.crc64 != completed->crc64) {
    // The object is already complete at this point. The mismatch is counted, logged and returned
    // as an error, but the object is not removed, so a caller seeing this error must not conclude
    // that nothing was written. The comparison also covers a result found by the recovery, since
    // that carries the CRC-64 of the existing object.
    const MetricLabel labels[] = {{"bucket", pending.bucket}};
    co_await client->metrics()->counter("kivclient.write.mismatch.crc", 1, labels);
    auto text = fmt::format(
        "[pending_upload] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload "
        "id {}",
        *pending.crc64, completed->crc64, pending.bucket, pending.key, pending.upload_id);
    platform::log::error(kTarget, "{}", text);
    co_return std::unexpected(KivError::client_error_from_string(std::move(text)));
  }
  co_return KivResult<void>{};
}

asio::awaitable<KivResult<void>> abort_pending_upload_async(std::shared_ptr<KivClient> client,
                                                            PendingUpload pending) {
  // Nothing was started at the service, so there is nothing to abort and the call succeeds without
  // a request.
  if (pending.upload_id.empty()) co_return KivResult<void>{};
  auto aborted =
      co_await client->abort_multipart_upload_async(pending.bucket, pending.key, pending.upload_id);
  if (aborted) co_return KivResult<void>{};
  const auto& error = aborted.error();
  // A 404 only lowers the log level to Info. The error is still returned, so aborting an upload
  // that is already gone fails for the caller, whereas the writer's own report_abort_failure turns
  // the same answer into success.
  const auto level = error.server() && error.server()->status_code == 404
                         ? platform::log::Level::Info
                         : platform::log::Level::Warn;
  platform::log::log(level, common::common_target(),
                     "[pending_upload] abort multipart upload in bucket {} with key {} failed, "
                     "upload id {}, {}",
                     pending.bucket, pending.key, pending.upload_id, error.format_message());
  co_return std::unexpected(std::move(aborted.error()));
}

KivResult<void> commit_pending_upload(KivClient& client, const PendingUpload& pending) {
  // The coroutine takes its own copy of the record and a shared reference to the client, which
  // must therefore be owned by a shared_ptr.
  return run_on(client, commit_pending_upload_async(client.shared_from_this(), pending));
}

KivResult<void> abort_pending_upload(KivClient& client, const PendingUpload& pending) {
  return run_on(client, abort_pending_upload_async(client.shared_from_this(), pending));
}

}  // namespace kivnativeclient_core::write_stream
