// Fault scripts: rules that make the k-th matching request of an operation
// (or a random share of them) fail in a chosen way.
#pragma once

#include "platform/http/headers.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

enum class FaultAction {
  Status,             // answer `status` with `headers` and `body` (or an error body)
  ResetBeforeStatus,  // TCP reset instead of an answer
  ResetAfterBytes,    // reset after `after_bytes` bytes of the answer's body
  Stall,              // wait `stall` before the status line
  StallAfterBytes,    // wait `stall` after `after_bytes` body bytes
  ShortBody,          // announce the full length, send `after_bytes` bytes, close
  WrongChecksum,      // a wrong "x-kiv-hash-crc64ecma"
  MissingChecksum,    // no "x-kiv-hash-crc64ecma"
  DelayPerMib,        // `delay_per_mib` for every MiB of the answer's body
  Close,              // close the connection after a complete answer
};

std::string_view action_name(FaultAction action);

struct FaultRule {
  std::uint64_t id = 0;
  std::string operation = "*";  // an operation name such as "GetObject", or "*"
  std::string bucket;           // empty: any
  std::string key_prefix;       // empty: any
  std::uint64_t nth = 1;        // the first matching request that fires (1-based)
  std::uint64_t times = 1;      // how many firings; 0: no limit
  double probability = 1.0;     // chance that an eligible request fires
  FaultAction action = FaultAction::Status;
  unsigned status = 500;
  platform::http::Headers headers;
  std::string body;  // empty with status >= 300: a JSON error body from code/message/ec
  std::string code = "InternalError";
  std::string message = "injected fault";
  std::string ec;
  std::uint64_t after_bytes = 0;
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds delay_per_mib{0};
  // Whether the operation takes effect before the fault answer. Unset: not
  // for Status, yes for the others (the answer is lost, the change is made).
  std::optional<bool> execute;

  std::uint64_t seen = 0;
  std::uint64_t fired = 0;

  bool executes() const { return execute.value_or(action != FaultAction::Status); }
};

// Sets one field from its text form ("operation", "nth", "action", "status",
// "header" as "Name:Value", "stall_ms", ...); an error text for bad input.
std::expected<void, std::string> set_fault_field(FaultRule& rule, std::string_view name,
                                                 std::string_view value);
// "op=GetObject,nth=2,action=status,status=503,header=Retry-After:1"
std::expected<FaultRule, std::string> parse_fault_spec(std::string_view spec);
// A JSON object whose members are the fields above.
std::expected<FaultRule, std::string> parse_fault_json(std::string_view body);

class FaultScript {
 public:
  static constexpr std::size_t kMaxRules = 1000;
  // The rule's id; 0 when the script already holds kMaxRules rules.
  std::uint64_t add(FaultRule rule);
  void clear();
  // The rule that fires for this request, if any; counts the request.
  std::optional<FaultRule> match(std::string_view operation, std::string_view bucket,
                                 std::string_view key);
  std::vector<FaultRule> rules() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::uint64_t next_id_ = 1;
  std::mt19937_64 random_{0x6b6976};
};

// The rules with their counters as a JSON array (Id, Operation, Action, Seen, Fired).
std::string fault_rules_json(const FaultScript& script);

}  // namespace emulator
