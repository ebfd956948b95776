// BlockCache: blocks of remote objects kept on the local disk for read streams,
// one checked file per block, the least recently used evicted beyond the
// capacity, damaged entries deleted. File work runs on the runtime's blocking
// pool; entries are private to this user (they hold object data in the clear).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kivnativeclient_core/cache/entry.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/bytes/bytes.h"

namespace kivnativeclient_core {

class BlockCache {
  struct Passkey {};

 public:
  static constexpr std::int64_t kMinBlockSize = 1 << 20;
  static constexpr std::int64_t kMaxBlockSize = 10 << 20;
  static constexpr std::size_t kShards = 16;

  // The block size is clamped to [1 MiB, 10 MiB]; a capacity of 0 or less never
  // evicts; a time to live of 0 or less never expires. Touches no file.
  static std::shared_ptr<BlockCache> create(std::string folder, std::int64_t block_size,
                                            std::int64_t ttl_secs, std::int64_t capacity,
                                            std::shared_ptr<MetricsSink> metrics);
  BlockCache(Passkey, std::string folder, std::int64_t block_size, std::int64_t ttl_secs,
             std::int64_t capacity, std::shared_ptr<MetricsSink> metrics);

  // The block's bytes; "path not found" when it is not cached. A damaged,
  // expired or unreadable entry is deleted and reported as an error.
  boost::asio::awaitable<KivResult<platform::bytes::Bytes>> get(platform::async::Runtime& runtime,
                                                                BlockCacheKey key,
                                                                std::uint64_t block_index,
                                                                std::uint64_t block_start);
  // Writes the block's entry (through a temporary file moved into place); none
  // when a write of the same block was already under way.
  boost::asio::awaitable<KivResult<std::optional<cache::CacheEntryHeader>>> put(
      platform::async::Runtime& runtime, BlockCacheKey key, platform::bytes::Bytes data,
      std::uint64_t block_index, std::uint64_t block_start);

  std::int64_t block_size() const { return block_size_; }
  const std::string& folder() const { return folder_; }
  // Data bytes of the entries this cache wrote and still holds.
  std::uint64_t total_size() const;

 private:
  struct Shard {
    platform::async::AsyncRwLock files;
    std::mutex pending_mutex;
    std::unordered_map<std::string, std::shared_ptr<platform::async::Notify>> pending;
  };
  Shard& shard_of(const std::string& path);
  std::shared_ptr<platform::async::Notify> pending_write(Shard& shard, const std::string& path);
  void remove_from_index(const std::string& path);
  void touch(const std::string& path);
  void insert(const std::string& path, std::uint64_t length, bool most_recent);
  boost::asio::awaitable<void> count(std::string_view name, std::string_view bucket,
                                     std::optional<std::string_view> result = std::nullopt);
  boost::asio::awaitable<KivResult<std::optional<cache::CacheEntryHeader>>> write_entry(
      platform::async::Runtime& runtime, const BlockCacheKey& key, const std::string& path,
      platform::bytes::Bytes data, std::uint64_t block_index, std::uint64_t block_start);
  // Deletes an entry write's temporary file; a file that stays is counted and logged.
  boost::asio::awaitable<void> remove_temp(platform::async::Runtime& runtime,
                                           const std::string& temp, const BlockCacheKey& key);
  boost::asio::awaitable<void> delete_entry_file(platform::async::Runtime& runtime,
                                                 const std::string& path, const BlockCacheKey& key);

  const std::string folder_;
  const std::int64_t block_size_;
  const std::int64_t ttl_secs_;
  const std::int64_t capacity_;
  const std::shared_ptr<MetricsSink> metrics_;
  std::array<Shard, kShards> shards_;

  mutable std::mutex index_mutex_;
  std::list<std::pair<std::string, std::uint64_t>> lru_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::uint64_t>>::iterator>
      index_;
  std::uint64_t total_size_ = 0;
};

}  // namespace kivnativeclient_core
