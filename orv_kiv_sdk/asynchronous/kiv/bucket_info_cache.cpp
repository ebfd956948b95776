/*
 * Sends HeadBucket requests and keeps the successful answers for reuse. A cached look-up checks
 * the name, searches the map and, on a miss, queues on the bucket's slot, looks again and only
 * then sends a request and stores its answer. Two locks share the work: the cache's mutex guards
 * the map and the contents of the slots for short moments, while a slot's async lock is held
 * across the request.
 */
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_cache.h"

#include <chrono>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"
#include "orv_kiv_sdk/asynchronous/bucket/bucket_requests.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"
#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/async/mutex.h"
#include "platform/time/clock.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;

// `output` and `expires_at` are guarded by the cache's mutex, not by `fetch`: find() reads them
// without holding `fetch`.
struct BucketInfoCache::Slot {
  platform::async::AsyncMutex fetch;  // held by the one miss that asks the service
  std::optional<HeadBucketOutput> output;
  platform::time::UtcTime expires_at{};
};

namespace {

// HeadBucket's request, built anew for every attempt.
struct HeadBucketTranslate {
  // Borrowed, so the input must outlive the whole request loop, resends included.
  const HeadBucketInput* input;

  asio::awaitable<KivResult<DocumentRequest>> operator()(const config::PublicKivConfig&) const {
    return ready_request(bucket::head_bucket_request(*input));
  }
};

// The caller must hold the cache's mutex. An entry whose expiry equals `now` still counts as
// valid.
std::optional<HeadBucketOutput> valid_output(const BucketInfoCache::Slot& slot,
                                             platform::time::UtcTime now) {
  if (!slot.output || slot.expires_at < now) return std::nullopt;
  return slot.output;
}

}  // namespace

BucketInfoCache::BucketInfoCache() : random_(std::random_device{}()) {}
BucketInfoCache::~BucketInfoCache() = default;

std::optional<HeadBucketOutput> BucketInfoCache::find(const std::string& bucket,
                                                      platform::time::UtcTime now) {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(bucket);
  if (found == slots_.end()) return std::nullopt;
  return valid_output(*found->second, now);
}

std::shared_ptr<BucketInfoCache::Slot> BucketInfoCache::slot(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  // A new key starts with a null pointer, which the next line fills before the mutex is released,
  // so no other thread sees it null.
  auto& slot = slots_[bucket];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::optional<HeadBucketOutput> BucketInfoCache::valid_copy(const Slot& slot,
                                                            platform::time::UtcTime now) {
  std::lock_guard lock(mutex_);
  return valid_output(slot, now);
}

void BucketInfoCache::store(Slot& slot, const HeadBucketOutput& output,
                            platform::time::UtcTime now) {
  std::lock_guard lock(mutex_);
  // Gives 600 s for r = 0 and up to 840 s for r = 4, so entries stored together need not expire
  // together. The generator is shared state and needs the mutex too.
  const int r = std::uniform_int_distribution<int>(0, 4)(random_);
  slot.output = output;
  slot.expires_at = now + std::chrono::seconds(600 + 60 * r);
}

asio::awaitable<KivResult<HeadBucketOutput>> head_bucket(std::shared_ptr<PublicKivClient> client,
                                                         HeadBucketInput& input) {
  KivResult<InputDescription> described = input.describe(client->snapshot()->is_custom_domain);
  // The options are a copy, but the translate step below keeps a pointer to `input`, which
  // therefore has to live until this coroutine ends.
  GenericOptions options = input;
  auto loop = do_request<HeadBucketOutput, DocumentRequest>(
      client, std::move(described), std::move(options), HeadBucketTranslate{&input},
      ParseHandle<HeadBucketOutput, DocumentRequest, &bucket::head_bucket_output>{});
  co_return co_await std::move(loop);
}

asio::awaitable<KivResult<HeadBucketOutput>> cached_head_bucket(
    std::shared_ptr<PublicKivClient> client, const HeadBucketInput& input) {
  auto checked = orv_kiv_sdk::internal::check_bucket_name(input.bucket);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  BucketInfoCache& cache = client->bucket_info_cache;
  if (auto hit = cache.find(input.bucket, platform::time::now_utc())) co_return std::move(*hit);

  const std::shared_ptr<BucketInfoCache::Slot> slot = cache.slot(input.bucket);
  auto locking = slot->fetch.lock();
  // The guard stays in scope until the function returns, so queued misses wake only after the
  // answer is stored or the request has failed.
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(KivError::client_error("head bucket cancelled"));
  // Another miss of this bucket may have filled it while this one queued.
  if (auto hit = cache.valid_copy(*slot, platform::time::now_utc())) co_return std::move(*hit);

  // Lives in this coroutine's frame, which outlasts the head_bucket call that borrows it.
  HeadBucketInput request_input;
  request_input.bucket = input.bucket;
  request_input.request_host = input.request_host;
  request_input.request_date = input.request_date;
  auto head = head_bucket(client, request_input);
  KivResult<HeadBucketOutput> answer = co_await std::move(head);
  // Reads the clock again, so the lifetime counts from the answer and not from the look-up. After
  // a failure the next queued miss finds nothing and sends its own request.
  if (answer) cache.store(*slot, *answer, platform::time::now_utc());
  co_return answer;
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
