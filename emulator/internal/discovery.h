// The consul-style discovery agent ("/v1/lookup/name", answers with a result
// hash and 304 when it is unchanged) and the bucket name service
// ("/qel/GetQSNInfo" and the template paths, object or positional answers,
// versioned by "update_time"). Each has fault scripts and a journal.
#pragma once

#include "emulator/faults.h"
#include "emulator/journal.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emulator::internal {

struct Instance {
  std::string host;  // an IP address literal
  std::uint16_t port = 0;
  // "weight" holds the instance's weight, "cluster" its cluster.
  std::map<std::string, std::string> tags;
};

class DiscoveryAgent {
 public:
  // Replaces the instances of a service name (the full name as looked up).
  void set_service(const std::string& name, std::vector<Instance> instances);
  boost::asio::awaitable<platform::http::ServerResponse> handle(
      platform::http::ServerRequest& request);
  FaultScript& faults() { return faults_; }
  Journal& journal() { return journal_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Instance>> services_;
  FaultScript faults_;
  Journal journal_;
};

struct QsnEntry {
  std::string qsn;
  double weight = 0;
  std::string idc;
  std::string cluster;
};

struct QsnAnswer {
  std::vector<QsnEntry> entries;
  double endpoint_weight = 0;
  // 0: the next version number.
  std::int64_t update_time = 0;
  bool positional = false;  // JSON arrays instead of objects
  // Non-empty: sent as it stands (for answers no well-formed writer makes).
  std::string raw;
};

class NameService {
 public:
  // Stores the answer for a bucket; its "update_time" when none is given is
  // one more than the last one handed out.
  std::int64_t set_bucket(const std::string& bucket, QsnAnswer answer);
  boost::asio::awaitable<platform::http::ServerResponse> handle(
      platform::http::ServerRequest& request);
  FaultScript& faults() { return faults_; }
  Journal& journal() { return journal_; }

 private:
  std::mutex mutex_;
  std::map<std::string, QsnAnswer> buckets_;
  std::int64_t version_ = 0;
  FaultScript faults_;
  Journal journal_;
};

// The JSON forms, for the control API.
std::expected<std::vector<Instance>, std::string> parse_instances(std::string_view json);
std::expected<QsnAnswer, std::string> parse_qsn_answer(std::string_view json);

}  // namespace emulator::internal
