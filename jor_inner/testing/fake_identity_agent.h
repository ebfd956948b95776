// Test helper: a real gRPC server on a Unix-domain socket that answers the
// Workload API call FetchJWTSVID from a script, and records what it was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jor_inner::testing {

struct AgentSvid {
  std::string spiffe_id;
  std::string svid;
  std::string hint;
};

struct AgentAnswer {
  enum class Kind { Svids, Status, NoMessage, Hang };
  Kind kind = Kind::Svids;
  std::vector<AgentSvid> svids;  // Svids
  int status_code = 0;           // Status
  std::string status_message;    // Status
};

struct AgentCall {
  std::string method;
  std::string authority;
  std::vector<std::string> audience;
  std::string spiffe_id;
  std::string security_header;
};

class FakeIdentityAgent {
 public:
  explicit FakeIdentityAgent(std::string socket_path);
  ~FakeIdentityAgent();
  FakeIdentityAgent(const FakeIdentityAgent&) = delete;
  FakeIdentityAgent& operator=(const FakeIdentityAgent&) = delete;

  const std::string& socket_path() const;
  // Answers in order; the last one repeats.
  void script(std::vector<AgentAnswer> answers);
  std::vector<AgentCall> calls() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jor_inner::testing
