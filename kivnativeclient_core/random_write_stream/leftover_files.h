// Local part files whose deletion failed. Their bytes stay counted in the
// write quota until a later retry really removes them, so disk use never
// escapes the quota.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivnativeclient_core/quota_limiter.h"
#include "platform/async/runtime.h"

namespace kivnativeclient_core::random_write_stream {

// 0 when the file is gone (removed now, or missing already), else the errno.
int remove_part_file(const std::string& path);

class LeftoverFiles {
 public:
  explicit LeftoverFiles(std::shared_ptr<QuotaLimiter> write_quota)
      : write_quota_(std::move(write_quota)) {}

  // Keeps `path` for a later retry together with its quota bytes.
  void add(std::string path, std::int64_t reserved_bytes);
  // Tries every kept file once on the blocking pool; the bytes of each file
  // that is gone go back to the write quota.
  boost::asio::awaitable<void> retry(platform::async::Runtime& runtime);

  std::size_t size() const;
  std::int64_t reserved_bytes() const;

 private:
  struct Entry {
    std::string path;
    std::int64_t reserved = 0;
  };
  const std::shared_ptr<QuotaLimiter> write_quota_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kivnativeclient_core::random_write_stream
