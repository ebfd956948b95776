// The multipart upload of a stream: created once however many tasks ask,
// completed with retries of transient failures and a recovery when the answer
// to an attempt that took effect was lost, and aborted.
#include <fmt/format.h>

#include <chrono>

#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/async/time.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {

using Clock = std::chrono::steady_clock;

// create_multipart_upload writes the idempotent id under this metadata key and
// complete_multipart_upload looks it up there, so both must use the same text or a lost answer is
// never recognised.
constexpr std::string_view kIdempotentIdMeta = "nativeclient-idempotent-id";

// Network failures and HTTP 408 may pass on a later attempt.
bool is_transient(const KivError& error) {
  // A client error that records no cause counts as permanent, as does one with any cause other
  // than these two.
  if (const auto* client = error.client()) {
    return client->cause &&
           (client->cause->kind == orv_kiv_sdk::KivErrorCauseKind::HttpRequestError ||
            client->cause->kind == orv_kiv_sdk::KivErrorCauseKind::IoError);
  }
  return error.server()->status_code == 408;
}

// The service no longer knows the upload, which it also answers when an
// earlier attempt completed it.
bool is_no_such_upload(const KivError& error) {
  const auto* server = error.server();
  // Both the code and the finer `ec` must match. A NoSuchUpload with another `ec` is returned as a
  // plain failure, without the recovery lookup.
  return server && server->code == "NoSuchUpload" && server->ec == "0019-00000001";
}

// Forgets the current upload and draws a fresh idempotent id, so that an object made by the ended
// upload cannot later pass for the result of the next one. It zeroes upload_attr_version, so a
// caller that still needs that version must read it first.
void end_upload_generation(rws::WriteContext& wc) {
  wc.upload_attr_version.store(0);
  wc.upload_id.set({});
  wc.idempotent_id.set(rws::uuid_v7());
}

}  // namespace

boost::asio::awaitable<KivResult<void>> RandomWriteStreamContext::create_multipart_upload(
    std::shared_ptr<rws::WriteContext> wc) {
  // This check spares the lock when an upload is already open. The same check after the lock is
  // the one that counts: a task that waited there finds the id set by the task before it and sends
  // no second request.
  if (!wc->upload_id.snapshot()->empty()) co_return KivResult<void>{};
  auto guard = co_await wc->upload_create_lock.lock();
  if (!guard) co_return orv_kiv_sdk::fail("upload creation lock is gone");
  if (!wc->upload_id.snapshot()->empty()) co_return KivResult<void>{};
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto condition = rws::write_condition(*wc);
  auto options = build_write_options(*wc, condition.forbid_overwrite, condition.if_match);
  // One snapshot supplies both the metadata sent and the version recorded below, so attributes
  // stored while the request runs are not taken as sent.
  const auto attrs = wc->attributes.load();
  ObjectMeta meta = attrs && attrs->meta ? *attrs->meta : ObjectMeta{};
  // The mark goes into a copy of the metadata; the stream's own attributes stay without it.
  meta.meta[std::string(kIdempotentIdMeta)] = wc->idempotent_id.get();
  auto created = co_await (*client)->create_multipart_upload_async(
      wc->bucket, wc->key.get(), std::move(options), std::move(meta));
  if (!created) {
    platform::log::error(
        kLogTarget,
        "[random_read_write_stream] create multipart upload in bucket {} with key {} failed, {}",
        wc->bucket, wc->key.get(), rws::error_text(created.error()));
    co_return std::unexpected(std::move(created.error()));
  }
  // Both values are set only after success, so a failed creation leaves the id empty and the next
  // caller tries again. The version goes in first, so that it is in place once the id shows an
  // open upload.
  wc->upload_attr_version.store(attrs ? attrs->version : 0);
  wc->upload_id.set(std::move(created->upload_id));
  co_return KivResult<void>{};
}

boost::asio::awaitable<KivResult<WrittenObject>>
RandomWriteStreamContext::complete_multipart_upload(std::shared_ptr<rws::WriteContext> wc,
                                                    std::vector<CompletedPart> parts,
                                                    std::int64_t total_size,
                                                    rws::WriteCondition condition) {
  const auto upload_id = wc->upload_id.get();
  if (upload_id.empty()) co_return orv_kiv_sdk::fail("upload_id is empty");
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::vector<UniCompletedPart> list;
  list.reserve(parts.size());
  for (auto& part : parts) list.push_back(UniCompletedPart{part.part_number, std::move(part.etag)});
  std::optional<std::string> if_match;
  if (!condition.if_match.empty()) if_match = condition.if_match;
  // Taken before the first attempt, because the recovery below must compare the stored mark with
  // the id this upload was created with.
  const auto idempotent_id = wc->idempotent_id.get();
  // A negative retry count is treated as zero, which still leaves one attempt. With a count of 3,
  // attempts 0 to 3 give at most four requests.
  const auto retries =
      static_cast<std::uint64_t>(std::max<std::int64_t>((*client)->max_retry_count(), 0));

  // The loop ends with exactly one of these two set: `completed` on a direct or recovered success,
  // `failure` otherwise.
  std::optional<WrittenObject> completed;
  std::optional<KivError> failure;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const auto start = Clock::now();
    const auto key = wc->key.get();
    auto answer = co_await (*client)->complete_multipart_upload_async(
        wc->bucket, key, upload_id, list, condition.forbid_overwrite, if_match);
    // Counted for each attempt, whether it succeeded or failed.
    wc->count_request_since(start);
    if (answer) {
      completed = WrittenObject{key, answer->etag, answer->crc64};
      break;
    }
    if (is_transient(answer.error()) && attempt < retries) {
      // With a base of 100 ms the pauses run 100, 200, 400 ms and so on, up to the cap in
      // completion_delay.
      co_await platform::async::sleep(completion_delay(wc->completion_backoff_base, attempt));
      continue;
    }
    // The upload may be gone because an earlier attempt completed it. The object now under the key
    // is ours only if it has the expected size and carries this upload's idempotent id.
    if (is_no_such_upload(answer.error())) {
      std::optional<std::string> version_id;
      auto sse = wc->settings.sse;
      auto head = co_await (*client)->head_object_async(wc->bucket, key, std::move(version_id),
                                                        std::move(sse));
      // A failed lookup is only logged. The caller gets the NoSuchUpload error, which is moved
      // into `failure` below.
      if (!head) {
        platform::log::warn(kLogTarget,
                            "[random_read_write_stream] head object for NoSuchUpload failed, "
                            "bucket {}, key {}, {}",
                            wc->bucket, wc->key.get(), rws::error_text(head.error()));
      } else {
        const auto& object = head->object;
        const auto found = object.meta.meta.find(std::string(kIdempotentIdMeta));
        const auto& stored_id = found == object.meta.meta.end() ? std::string() : found->second;
        // An object without the mark yields an empty stored id, which is refused outright, so a
        // matching size alone never counts as success.
        if (object.size == total_size && !stored_id.empty() && stored_id == idempotent_id) {
          completed = WrittenObject{key, object.etag, object.crc64};
          break;
        }
      }
    }
    failure = std::move(answer.error());
    break;
  }
  if (completed) {
    // The attributes travelled with the creation request, so the version recorded then is the one
    // the finished object holds. This has to run before end_upload_generation, which resets that
    // version to 0.
    wc->synced_attr_version.store(wc->upload_attr_version.load());
    end_upload_generation(*wc);
    co_return std::move(*completed);
  }
  platform::log::error(
      kLogTarget,
      "[random_read_write_stream] complete multipart upload {} in bucket {} with key {} failed, {}",
      upload_id, wc->bucket, wc->key.get(), rws::error_text(*failure));
  // The upload id is left in place on failure, so the caller can still abort the upload or try to
  // complete it again.
  co_return std::unexpected(std::move(*failure));
}

boost::asio::awaitable<KivResult<void>> RandomWriteStreamContext::abort_multipart_upload(
    std::shared_ptr<rws::WriteContext> wc) {
  const auto upload_id = wc->upload_id.get();
  // With no upload open there is nothing to abort, and that counts as success without a request.
  if (upload_id.empty()) co_return KivResult<void>{};
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto start = Clock::now();
  auto aborted =
      co_await (*client)->abort_multipart_upload_async(wc->bucket, wc->key.get(), upload_id);
  wc->count_request_since(start);
  if (!aborted) {
    platform::log::error(
        kLogTarget,
        "[random_read_write_stream] abort multipart upload {} in bucket {} with key {} failed, {}",
        upload_id, wc->bucket, wc->key.get(), rws::error_text(aborted.error()));
    co_return std::unexpected(std::move(aborted.error()));
  }
  // Reached only after a successful abort. A failed one keeps the upload id, so the abort can be
  // repeated.
  end_upload_generation(*wc);
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core::random_write_stream_context
