// The public-cloud object-store service behind the HTTP server: signature
// checks, buckets, objects, listings, multipart uploads, fault scripts and
// the request journal. One instance serves one listening port.
#pragma once

#include "emulator/faults.h"
#include "emulator/journal.h"
#include "emulator/signing.h"
#include "emulator/store.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace emulator {

struct ServiceConfig {
  std::string domain = "localhost";  // buckets are addressed as <bucket>.<domain>
  std::string region = "cn-local-1";
  AccessKeyTable keys;
  // 0: header signatures are not checked against the clock.
  std::int64_t max_skew_seconds = 0;
  std::uint64_t max_object_size = 5ull << 30;
  // Bytes of object data kept in memory at most; writes beyond it answer 507.
  std::uint64_t max_memory_bytes = 8ull << 30;
  // Smallest size of a part that is not the last; 0: no check.
  std::uint64_t min_part_size = 0;
  // Non-empty: written object data lives in files here (mapped, never in the
  // memory count) instead of in memory.
  std::string data_dir;
};

struct BucketSpec {
  std::string name;
  std::string type = "fns";
  std::string acl = "private";
  bool versioning = false;
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  boost::asio::awaitable<platform::http::ServerResponse> handle(
      platform::http::ServerRequest& request);

  // In-process control, safe from any thread.
  FaultScript& faults() { return faults_; }
  Journal& journal() { return journal_; }
  Store& store() { return store_; }
  // An error text when the bucket exists or the name is invalid.
  std::expected<void, std::string> create_bucket(const BucketSpec& spec);
  const ServiceConfig& config() const { return config_; }

  struct Call;

 private:
  boost::asio::awaitable<platform::http::ServerResponse> dispatch(Call& call);
  boost::asio::awaitable<platform::http::ServerResponse> control(Call& call);

  ServiceConfig config_;
  Store store_;
  FaultScript faults_;
  Journal journal_;
  std::atomic<std::uint64_t> request_counter_{0};
};

}  // namespace emulator
