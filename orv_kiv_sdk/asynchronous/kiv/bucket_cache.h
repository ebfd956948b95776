// The storage of the client's bucket-information cache: HeadBucket answers by
// bucket name with their expiry, and one fetch lock per bucket.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "platform/time/utc_time.h"

namespace orv_kiv_sdk {
// Defined with the bucket outputs; kept out of the client's header.
struct HeadBucketOutput;
}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::kiv {

// Bucket name (as the input holds it) to its last HeadBucket answer, valid for
// 10 to 14 minutes. The map is locked only to look up or store, never across
// a request; misses of one bucket queue on that bucket's own lock so that they
// cost a single request, and never hold up other buckets.
class BucketInfoCache {
 public:
  struct Slot;

  BucketInfoCache();
  ~BucketInfoCache();
  BucketInfoCache(const BucketInfoCache&) = delete;
  BucketInfoCache& operator=(const BucketInfoCache&) = delete;

  // A copy of the valid entry, if any (valid while its expiry >= now).
  std::optional<HeadBucketOutput> find(const std::string& bucket, platform::time::UtcTime now);
  // The bucket's slot, made on first use; slots are never removed.
  std::shared_ptr<Slot> slot(const std::string& bucket);
  std::optional<HeadBucketOutput> valid_copy(const Slot& slot, platform::time::UtcTime now);
  // Stores the answer until now + 600 + 60 * r seconds, r uniform in 0..4.
  void store(Slot& slot, const HeadBucketOutput& output, platform::time::UtcTime now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::minstd_rand random_;
};

}  // namespace orv_kiv_sdk::asynchronous::kiv
