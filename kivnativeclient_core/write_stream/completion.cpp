/*
 * Completes a multipart upload, repeating the request after transport failures and HTTP 408.
 * classify_completion_error sorts a failure into retry, recovery or final, and
 * complete_with_recovery acts on it. An attempt can succeed at the service while its answer is
 * lost; the next one then meets NoSuchUpload, and recover looks at the object to tell whether the
 * work is already done.
 */
#include "kivnativeclient_core/write_stream/completion.h"

#include "kivnativeclient_core/common/backoff.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/write_stream/shared.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::write_stream {
namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::write_stream";

// The head of the recovery: the completion is this request's own when the
// object has its size and idempotent id.
boost::asio::awaitable<std::optional<CompletedUpload>> recover(std::shared_ptr<KivClient> client,
                                                               const CompletionRequest& request,
                                                               std::string_view tag) {
  auto head =
      co_await client->head_object_async(request.bucket, request.key, std::nullopt, request.sse);
  // A failed head is only logged; the caller then returns the original completion error.
  if (!head) {
    platform::log::warn(kTarget, "{} head object for NoSuchUpload failed, bucket {}, key {}, {}",
                        tag, request.bucket, request.key, head.error().format_message());
    co_return std::nullopt;
  }
  const auto& object = head->object;
  const auto found = object.meta.meta.find(std::string(kIdempotentIdKey));
  const std::string id = found == object.meta.meta.end() ? std::string() : found->second;
  // Size alone would also accept an equally long object from another writer, hence the id.
  if (object.size != request.total_size || id != request.idempotent_id) co_return std::nullopt;
  co_return CompletedUpload{object.etag, object.crc32c, object.crc64};
}

}  // namespace

CompletionFailure classify_completion_error(const KivError& error) {
  // Recovery needs both the code and the ec to match. Of the other server answers 408 is retried,
  // while a 503, for example, is final.
  if (const auto* server = error.server()) {
    if (server->code == "NoSuchUpload" && server->ec == "0019-00000001")
      return CompletionFailure::Recovery;
    return server->status_code == 408 ? CompletionFailure::Retryable : CompletionFailure::Final;
  }
  // Errors without a server answer are retried only if their cause is an HTTP request or I/O
  // error.
  const auto* cause = error.source();
  if (cause && (cause->kind == orv_kiv_sdk::KivErrorCauseKind::HttpRequestError ||
                cause->kind == orv_kiv_sdk::KivErrorCauseKind::IoError))
    return CompletionFailure::Retryable;
  return CompletionFailure::Final;
}

boost::asio::awaitable<KivResult<CompletedUpload>> complete_with_recovery(
    std::shared_ptr<KivClient> client, CompletionRequest request, std::string_view tag,
    std::function<void(std::int64_t)> attempted) {
  // Attempts count from 0, so max_retry_count 3 allows four requests and 0 allows one.
  for (std::int64_t attempt = 0;; ++attempt) {
    const std::int64_t start = now_ms();
    auto completed = co_await client->complete_multipart_upload_async(
        request.bucket, request.key, request.upload_id, request.parts, request.forbid_overwrite,
        request.if_match);
    // Runs before the result is examined, so failed attempts are counted too.
    if (attempted) attempted(start);
    if (completed) co_return CompletedUpload{completed->etag, completed->crc32c, completed->crc64};
    const auto failure = classify_completion_error(completed.error());
    if (failure == CompletionFailure::Retryable && attempt < request.max_retry_count) {
      co_await common::backoff_sleep(static_cast<std::uint32_t>(attempt));
      continue;
    }
    if (failure == CompletionFailure::Recovery) {
      // Recovery is tried once and never loops back; without a match the completion error below is
      // returned.
      auto recovered = co_await recover(client, request, tag);
      if (recovered) co_return std::move(*recovered);
    }
    co_return std::unexpected(std::move(completed.error()));
  }
}

}  // namespace kivnativeclient_core::write_stream
