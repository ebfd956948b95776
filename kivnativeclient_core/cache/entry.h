// One block cache entry: the identity of the object version it belongs to, the
// path of its file, its byte layout (an 8-byte length prefix, a 60-byte header,
// the block data) and the checks a reader makes before it trusts an entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/error.h"
#include "platform/time/utc_time.h"

namespace kivnativeclient_core {

using orv_kiv_sdk::KivError;
using orv_kiv_sdk::KivResult;

// One version of one object; an absent time is the unset time.
struct BlockCacheKey {
  std::string bucket;
  std::string key;
  std::string etag;
  std::optional<platform::time::UtcTime> last_modified;
};

namespace cache {

inline constexpr std::size_t kHeaderLength = 60;

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the unset time is "-262143-01-01T00:00:00Z".
std::string time_text(const std::optional<platform::time::UtcTime>& time);

// "{folder}/{h[0..2]}/{h[2..]}/{block_index}", h the SHA-256 of bucket, key,
// etag and the time text.
std::string entry_path(std::string_view folder, const BlockCacheKey& key,
                       std::uint64_t block_index);

struct CacheEntryHeader {
  std::uint64_t block_index = 0;
  std::uint64_t block_start = 0;
  std::uint32_t bucket_crc = 0;
  std::uint32_t key_crc = 0;
  std::uint32_t etag_crc = 0;
  std::optional<platform::time::UtcTime> last_modified;
  std::optional<platform::time::UtcTime> expire_at;
  std::uint64_t data_len = 0;
  std::uint32_t data_crc = 0;
  std::uint32_t checksum = 0;

  // `ttl_secs` > 0 sets the expiry that far from now.
  static CacheEntryHeader make(const BlockCacheKey& key, std::uint64_t block_index,
                               std::uint64_t block_start, std::span<const std::uint8_t> data,
                               std::int64_t ttl_secs);
  std::uint32_t compute_checksum(std::string_view key, std::string_view etag) const;
  std::array<std::uint8_t, kHeaderLength> to_bytes() const;
  // "invalid input" for fewer than 60 bytes; only the first 60 are read.
  static KivResult<CacheEntryHeader> from_bytes(std::span<const std::uint8_t> bytes);
  // Checks this stored header and the data read after it against the requested
  // key and block, in order: fields, header checksum, expiry, length, data.
  KivResult<std::uint32_t> check(const BlockCacheKey& key, std::uint64_t block_index,
                                 std::uint64_t block_start,
                                 std::span<const std::uint8_t> data) const;
};

}  // namespace cache
}  // namespace kivnativeclient_core
