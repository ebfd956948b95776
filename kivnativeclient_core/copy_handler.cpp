/*
 * Copies one object on the client runtime, either with a single copy request or as a multipart
 * upload whose parts are copied by separate tasks. start detaches run_copy, which runs do_copy,
 * stores the outcome under a mutex and wakes the callers of wait_copy_result. A cancel flag and a
 * cell with the upload id tie the tasks together: the flag stops further parts, and whoever takes
 * the id out of the cell sends the abort. The part tasks are joined before the upload is
 * completed, so the list of finished parts is final by then.
 */
#include "kivnativeclient_core/copy_handler.h"

#include <chrono>
#include <exception>
#include <utility>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/common/storage_class_text.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/listing_client.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using platform::async::OwnedPermit;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::copy_handler";

// A part task's end: the copied part, an error, or nothing when it was skipped.
using PartOutcome = std::optional<KivResult<UniCompletedPart>>;

// An empty etag becomes nullopt, so the request carries no condition instead of one on an empty
// value.
std::optional<std::string> if_match_of(const CopyRequest& request) {
  if (request.copy_source_if_match.empty()) return std::nullopt;
  return request.copy_source_if_match;
}

// The destination's write options; a headed source gives its storage class and
// website redirect location.
WriteOptions write_options_of(const CopyRequest& request,
                              const std::optional<UniHeadObjectOutput>& source) {
  WriteOptions options;
  options.canned_acl = request.canned_acl;
  options.sse = request.sse;
  options.forbid_overwrite = request.forbid_overwrite;
  // Storage class and redirect are filled only after a head; without one they keep the defaults of
  // WriteOptions.
  if (source) {
    options.storage_class = common::storage_class_text(source->object.storage_class);
    if (!source->object.website_redirect_location.empty())
      options.website_redirect_location = source->object.website_redirect_location;
  }
  return options;
}

KivResult<std::string> aborted() {
  return std::unexpected(KivError::client_error("copy request is aborted"));
}

}  // namespace

// The background side's access to the handler's shared state.
struct CopyHandlerAccess {
  static KivClient& client(CopyHandler& h) { return *h.client_; }
  static ClientRuntime& runtime(CopyHandler& h) { return *h.runtime_; }
  static const std::shared_ptr<platform::async::Semaphore>& shared(CopyHandler& h) {
    return h.shared_semaphore_;
  }
  // Adds one request and its duration to the totals. Callers run it before they look at the
  // response, so failed requests count too.
  static void count(CopyHandler& h, Clock::time_point started) {
    const auto cost =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    h.request_count_.fetch_add(1);
    h.request_cost_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(cost, 0)));
  }
  // True for the call that moved the flag from false to true.
  static bool cancel(CopyHandler& h) {
    // A strong exchange does not fail spuriously, so a false answer means that the flag was
    // already set; abort_copy_upload relies on that to let only the first caller through.
    bool expected = false;
    return h.cancelled_.compare_exchange_strong(expected, true);
  }
  static void set_upload_id(CopyHandler& h, std::string id) {
    h.upload_id_.store(std::make_shared<const std::string>(std::move(id)));
  }
  // Takes the upload id out, so that exactly one caller aborts it.
  static std::shared_ptr<const std::string> take_upload_id(CopyHandler& h) {
    return h.upload_id_.exchange(nullptr);
  }
  // Puts back an id whose abort failed, unless another was stored meanwhile.
  static void restore_upload_id(CopyHandler& h, std::shared_ptr<const std::string> id) {
    std::shared_ptr<const std::string> empty;
    h.upload_id_.compare_exchange(empty, std::move(id));
  }
  // Stores the error only while the cell is empty: when parts 2 and 3 both fail, the one that gets
  // here first is reported.
  static void note_part_error(CopyHandler& h, const KivError& error) {
    std::shared_ptr<const KivError> empty;
    h.first_part_error_.compare_exchange(empty, std::make_shared<const KivError>(error));
  }
  static std::shared_ptr<const KivError> first_part_error(const CopyHandler& h) {
    return h.first_part_error_.load();
  }
  static void store(CopyHandler& h, KivResult<std::string> outcome, std::string_view id,
                    Clock::time_point started) {
    // The result is in place before the waiters are notified, so a woken waiter finds it. Readers
    // take the same mutex and see either nothing or the whole outcome.
    std::lock_guard lock(h.result_mutex_);
    h.result_ = std::move(outcome);
    h.notifier_.notify_waiters();
    const auto& r = h.request_;
    platform::log::info(
        kTarget,
        "[rename_handler] background copy finished, bucket: {}, key: {}, src_bucket: {}, "
        "src_key: {}, request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
        r.bucket, r.key, r.src_bucket, r.src_key, h.request_count_.load(), h.request_cost_.load(),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), id);
  }
  static std::optional<KivResult<std::string>> stored(const CopyHandler& h) {
    std::lock_guard lock(h.result_mutex_);
    return h.result_;
  }
  static platform::async::Notified registration(CopyHandler& h) {
    return h.notifier_.registration();
  }
};

using Access = CopyHandlerAccess;

CopyHandler::CopyHandler(CopyRequest request, std::shared_ptr<ClientRuntime> runtime,
                         std::shared_ptr<KivClient> client,
                         std::shared_ptr<platform::async::Semaphore> shared_semaphore,
                         bool enable_crc)
    : request_(std::move(request)),
      runtime_(std::move(runtime)),
      client_(std::move(client)),
      shared_semaphore_(std::move(shared_semaphore)),
      enable_crc_(enable_crc) {}

std::string CopyHandler::upload_id() const {
  // The loaded pointer keeps the string alive even if another task takes the id out meanwhile; a
  // null cell gives an empty string.
  auto id = upload_id_.load();
  return id ? *id : std::string();
}

namespace copy_handler {

namespace {

// Aborts the upload if one is still open; failures are logged only.
asio::awaitable<void> abort_open_upload(std::shared_ptr<CopyHandler> h) {
  // The id leaves the cell before the request is sent, so a second caller that comes during the
  // await finds null and returns.
  auto id = Access::take_upload_id(*h);
  if (!id || id->empty()) co_return;
  const auto& r = h->request();
  const auto started = Clock::now();
  KivResult<UniRequestInfo> aborted_upload =
      co_await Access::client(*h).abort_multipart_upload_async(r.bucket, r.key, *id);
  Access::count(*h, started);
  if (aborted_upload) co_return;
  const auto* server = aborted_upload.error().server();
  const auto text = aborted_upload.error().format_message();
  if (server && server->status_code == 404) {
    platform::log::info(kTarget,
                        "[rename_handler] abort multipart upload in bucket {} with key {} failed, "
                        "upload id {}, {}",
                        r.bucket, r.key, *id, text);
  } else {
    platform::log::warn(kTarget,
                        "[rename_handler] abort multipart upload in bucket {} with key {} failed, "
                        "upload id {}, {}",
                        r.bucket, r.key, *id, text);
  }
  // With the id back in the cell a later call can try again, such as the one copy_in_parts makes
  // for a cancelled copy after joining its parts.
  Access::restore_upload_id(*h, std::move(id));
}

// Marks the copy cancelled and aborts whatever upload is still open.
asio::awaitable<void> cancel_and_abort(std::shared_ptr<CopyHandler> h) {
  // The answer is not needed: even when the flag was set earlier, an id put back after a failed
  // abort may still be in the cell. abort_copy_upload, in contrast, stops when the flag was
  // already set.
  Access::cancel(*h);
  co_await abort_open_upload(std::move(h));
}

// Holds its permit until it ends.
asio::awaitable<PartOutcome> copy_part([[maybe_unused]] OwnedPermit permit, PlannedPart part,
                                       std::shared_ptr<CopyHandler> h) {
  // A cancel may come after the check in copy_in_parts, for example while that loop waits for a
  // permit. The empty outcome makes the part count as missing there.
  if (h->is_cancelled()) co_return std::nullopt;
  const auto& r = h->request();
  const std::string upload_id = h->upload_id();
  // Both ends are inclusive, as HTTP ranges want: the first 8 bytes are bytes=0-7.
  std::optional<std::string> range = fmt::format("bytes={}-{}", part.first, part.last);
  std::optional<std::string> if_match = if_match_of(r);
  const auto started = Clock::now();
  KivResult<UniUploadPartCopyOutput> copied = co_await Access::client(*h).upload_part_copy_async(
      r.bucket, r.key, r.src_bucket, r.src_key, upload_id, part.number, std::move(range),
      std::move(if_match), r.sse, r.src_sse);
  Access::count(*h, started);
  if (copied) co_return UniCompletedPart{.part_number = part.number, .etag = copied->etag};
  platform::log::error(kTarget,
                       "[rename_handler] upload part copy in bucket {} with key {} failed, upload "
                       "id {}, part number {}, {}",
                       r.bucket, r.key, upload_id, part.number, copied.error().format_message());
  // Noted before the abort starts. Parts still in flight may then fail because the upload is gone,
  // and their errors come too late to replace this one.
  Access::note_part_error(*h, copied.error());
  co_await abort_copy_upload(h);
  co_return std::unexpected(std::move(copied.error()));
}

// One permit: from the copy's own semaphore or, when the client shares one,
// from whichever of the two grants first. None only when both are closed.
asio::awaitable<std::optional<OwnedPermit>> take_permit(
    std::shared_ptr<platform::async::Semaphore> own,
    std::shared_ptr<platform::async::Semaphore> shared) {
  if (!shared) co_return co_await common::acquire_permit(std::move(own));
  // The two limits add up: with 1 own and 1 shared permit, two parts can run at once. A copy can
  // still progress on its own permits while others hold all the shared ones.
  common::RacedPermit raced = co_await common::race_permits_select(own, shared);
  if (raced.permit) co_return std::move(raced.permit);
  co_return co_await common::acquire_permit(std::move(own));
}

asio::awaitable<KivResult<std::string>> copy_in_parts(std::shared_ptr<CopyHandler> h,
                                                      WriteOptions options,
                                                      std::optional<ObjectMeta> meta,
                                                      std::int64_t part_size,
                                                      std::int64_t max_part_tasks) {
  // These references point into the handler; h is held by value in the coroutine frame, which
  // keeps them valid across the awaits.
  const auto& r = h->request();
  KivClient& client = Access::client(*h);
  KivResult<std::int64_t> planned_size = plan_part_size(r.size, part_size, r);
  if (!planned_size) co_return std::unexpected(std::move(planned_size.error()));
  const std::vector<PlannedPart> parts = plan_parts(r.size, *planned_size);

  const auto started = Clock::now();
  KivResult<UniCreateMultipartUploadOutput> created = co_await client.create_multipart_upload_async(
      r.bucket, r.key, std::move(options), std::move(meta));
  Access::count(*h, started);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The id must be stored before the flag is read. A cancel that sets the flag after that read
  // finds the id and aborts it; an earlier one is caught by the check below. In the other order, a
  // cancel between the two steps would be missed by both sides.
  Access::set_upload_id(*h, std::move(created->upload_id));
  // A cancel that came before the upload existed found nothing to abort.
  if (h->is_cancelled()) {
    co_await abort_open_upload(h);
    co_return aborted();
  }

  // A limit of zero or less means three parts at a time.
  auto own = common::new_semaphore(max_part_tasks > 0 ? static_cast<std::size_t>(max_part_tasks)
                                                      : std::size_t{3});
  std::vector<platform::async::JoinHandle<PartOutcome>> tasks;
  tasks.reserve(parts.size());
  for (const auto& part : parts) {
    if (h->is_cancelled()) break;
    // Waiting before the spawn keeps the number of running part tasks within the permits. The
    // permit moves into the task and is released when that ends.
    std::optional<OwnedPermit> permit = co_await take_permit(own, Access::shared(*h));
    // The parts not started leave finished shorter than parts, which the size check below turns
    // into an error.
    if (!permit) break;
    auto task = copy_part(std::move(*permit), part, h);
    tasks.push_back(Access::runtime(*h).spawn_spread(std::move(task)));
  }

  std::vector<std::expected<PartOutcome, platform::async::JoinError>> ends;
  ends.reserve(tasks.size());
  // All tasks are joined before an outcome is examined, so an early return below leaves no part
  // copy running.
  for (auto& task : tasks) {
    std::expected<PartOutcome, platform::async::JoinError> end = co_await task.join();
    ends.push_back(std::move(end));
  }

  std::vector<UniCompletedPart> finished;
  finished.reserve(ends.size());
  for (auto& end : ends) {
    if (!end) {
      co_await cancel_and_abort(h);
      co_return std::unexpected(KivError::client_error_from_string(end.error().message));
    }
    // Three layers are unwrapped here: the join result, the optional that is empty for a skipped
    // part, and the part's own result. A skipped part is noticed later by the size check.
    if (!end->has_value()) continue;
    // No abort is started here, since copy_part calls abort_copy_upload before it answers an
    // error.
    if (!**end) {
      // The part that failed first, not one that failed after its abort.
      auto first = Access::first_part_error(*h);
      co_return std::unexpected(first ? *first : std::move((**end).error()));
    }
    // Tasks were spawned and joined in plan order, so the list is in ascending part number
    // whatever order the copies ended in.
    finished.push_back(std::move(***end));
  }
  if (finished.size() < parts.size() || h->is_cancelled()) {
    // A cancel explains missing parts, so it is checked first. The abort does nothing if the
    // canceller took the id, and tries again if a failed attempt put it back.
    if (h->is_cancelled()) {
      co_await abort_open_upload(h);
      co_return aborted();
    }
    co_await cancel_and_abort(h);
    co_return std::unexpected(KivError::client_error("no enough uploaded parts"));
  }

  const std::string upload_id = h->upload_id();
  const auto completing = Clock::now();
  KivResult<UniCompleteMultipartUploadOutput> completed =
      co_await client.complete_multipart_upload_async(
          r.bucket, r.key, upload_id, std::move(finished), r.forbid_overwrite, std::nullopt);
  Access::count(*h, completing);
  if (!completed) {
    platform::log::error(kTarget,
                         "[rename_handler] complete multipart upload in bucket {} with key {} "
                         "failed, upload id {}, {}",
                         r.bucket, r.key, upload_id, completed.error().format_message());
    co_await cancel_and_abort(h);
    co_return std::unexpected(std::move(completed.error()));
  }
  // The upload is finished: with the cell empty, a later cancel finds nothing to abort.
  Access::take_upload_id(*h);
  // Values are compared only if the check is on and both are known, 0 meaning unknown. A mismatch
  // makes the outcome an error although the object already exists at the destination.
  if (h->enable_crc() && r.expected_crc64 != 0) {
    if (completed->crc64 == 0) {
      platform::log::debug(kTarget,
                           "[rename_handler] no crc64 in the completion, bucket {} with key {}, "
                           "upload id {}",
                           r.bucket, r.key, upload_id);
    } else if (completed->crc64 != r.expected_crc64) {
      std::string text = fmt::format(
          "[rename_handler] mismatched crc64, expected {}, actual {}, bucket {} with key {}, "
          "upload id {}",
          r.expected_crc64, completed->crc64, r.bucket, r.key, upload_id);
      platform::log::error(kTarget, "{}", text);
      co_return std::unexpected(KivError::client_error_from_string(std::move(text)));
    }
  }
  co_return std::move(completed->etag);
}

asio::awaitable<KivResult<std::string>> do_copy(std::shared_ptr<CopyHandler> h,
                                                std::int64_t part_size,
                                                std::int64_t max_part_tasks) {
  const auto& r = h->request();
  KivClient& client = Access::client(*h);
  std::optional<UniHeadObjectOutput> source;
  if (r.keep_source_properties) {
    const auto started = Clock::now();
    KivResult<UniHeadObjectOutput> head =
        co_await client.head_object_async(r.src_bucket, r.src_key, std::nullopt, r.src_sse);
    Access::count(*h, started);
    if (!head) co_return std::unexpected(std::move(head.error()));
    source = std::move(*head);
  }
  // Replaced before the comparison below: with 0 left in place, every non-empty object would take
  // the multipart path.
  if (part_size <= 0) part_size = kDefaultPartSize;
  WriteOptions options = write_options_of(r, source);
  // An object exactly as large as the part size still goes in one request, and so does an empty
  // one, for which plan_parts would give no parts.
  if (r.size <= part_size) {
    std::optional<std::string> if_match = if_match_of(r);
    // COPY asks the service to keep the source's metadata, so none is passed; the multipart path
    // has to send it with the creation instead.
    std::optional<std::string> directive = std::string("COPY");
    const auto started = Clock::now();
    KivResult<UniCopyObjectOutput> copied = co_await client.copy_object_async(
        r.bucket, r.key, r.src_bucket, r.src_key, std::move(if_match), std::move(directive),
        std::move(options), std::nullopt, r.src_sse);
    Access::count(*h, started);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    co_return std::move(copied->etag);
  }
  std::optional<ObjectMeta> meta;
  if (source) meta = std::move(source->object.meta);
  co_return co_await copy_in_parts(std::move(h), std::move(options), std::move(meta), part_size,
                                   max_part_tasks);
}

}  // namespace

// Keeps the requested size while it gives at most 10000 parts, otherwise divides the object by
// 10000 and rounds up. For 83886080001 bytes in parts of 8 MiB the quotient reaches 10000, so the
// size becomes 8388608 + 1 = 8388609; without rounding up, the last byte would need part 10001.
KivResult<std::int64_t> plan_part_size(std::int64_t size, std::int64_t part_size,
                                       const CopyRequest& request) {
  if (part_size <= 0) part_size = kDefaultPartSize;
  if (size / part_size >= kMaxParts) part_size = size / kMaxParts + (size % kMaxParts != 0);
  if (part_size > kMaxPartSize)
    return std::unexpected(KivError::client_error_from_string(fmt::format(
        "The source key [{}] in bucket [{}] is too large", request.src_key, request.src_bucket)));
  return part_size;
}

std::vector<PlannedPart> plan_parts(std::int64_t size, std::int64_t part_size) {
  std::vector<PlannedPart> parts;
  if (size <= 0 || part_size <= 0) return parts;
  // Rounds up: 20 MiB in parts of 8 MiB is 2 full parts and a remainder, so 3. The last one ends
  // at min(24 MiB, 20 MiB) - 1, which is byte 20971519.
  const std::int64_t count = size / part_size + (size % part_size != 0);
  parts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t n = 1; n <= count; ++n) {
    parts.push_back(
        {.first = (n - 1) * part_size, .last = std::min(n * part_size, size) - 1, .number = n});
  }
  return parts;
}

void start(std::shared_ptr<CopyHandler> handler, std::int64_t part_size,
           std::int64_t max_part_tasks) {
  // Fetched first, since the next line moves the handler into the task.
  auto& runtime = Access::runtime(*handler);
  auto task = run_copy(std::move(handler), part_size, max_part_tasks);
  // Detached: the copy runs to its end whether or not anyone waits.
  runtime.spawn_spread(std::move(task));
}

asio::awaitable<void> run_copy(std::shared_ptr<CopyHandler> handler, std::int64_t part_size,
                               std::int64_t max_part_tasks) {
  const auto started = Clock::now();
  const std::string id = listing::new_task_id();
  const auto& r = handler->request();
  platform::log::info(kTarget,
                      "[rename_handler] background copy started, bucket: {}, key: {}, src_bucket: "
                      "{}, src_key: {}, id: {}",
                      r.bucket, r.key, r.src_bucket, r.src_key, id);
  std::optional<KivResult<std::string>> outcome;
  try {
    // The handler is copied, not moved, as the store at the end still needs it.
    outcome = co_await do_copy(handler, part_size, max_part_tasks);
  } catch (const std::exception& failure) {
    // The outcome must be stored whatever happened, or the waiters would wait forever.
    outcome = std::unexpected(KivError::client_error_from_string(failure.what()));
  }
  Access::store(*handler, std::move(*outcome), id, started);
}

asio::awaitable<KivResult<std::string>> wait_copy_result(std::shared_ptr<CopyHandler> handler) {
  for (;;) {
    // Registered before looking, so a store in between is not missed.
    auto registration = Access::registration(*handler);
    if (auto stored = Access::stored(*handler)) co_return std::move(*stored);
    co_await registration.wait();
    // The wake may come from a cancelled wait. That ends only this caller's waiting; the copy goes
    // on, since its own flag is not touched.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(KivError::client_error("waiting for the copy was cancelled"));
  }
}

asio::awaitable<void> abort_copy_upload(std::shared_ptr<CopyHandler> handler) {
  // Only the call that sets the flag goes on. If no upload id is stored yet, the abort below finds
  // nothing, and copy_in_parts sends it once the upload is created.
  if (!Access::cancel(*handler)) co_return;
  co_await abort_open_upload(std::move(handler));
}

}  // namespace copy_handler
}  // namespace kivnativeclient_core
