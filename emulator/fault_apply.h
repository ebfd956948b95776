// How a fault rule changes an answer, for every emulator: the scripted status
// answer, and the reset, stall, short-body, slow-body and checksum faults laid
// over the operation's own answer.
#pragma once

#include "emulator/faults.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace emulator {

// The rule's status with its headers and body; `error_body` (a JSON text in
// the service's own error form) stands in when the rule gives no body.
platform::http::ServerResponse fault_status_answer(const FaultRule& rule, std::string error_body);

// The connection and checksum faults of `rule` (reset, stall, close; a wrong
// or missing value of every header named in `checksum_headers`).
void shape_answer(platform::http::ServerResponse& response, const FaultRule& rule,
                  std::span<const std::string_view> checksum_headers);

// Lays a fault other than a plain status over the operation's own answer:
// shape_answer, then a short or slow body, and for a slow upload a wait for
// the request body's MiB before the answer.
boost::asio::awaitable<void> apply_fault(platform::http::ServerResponse& response,
                                         const FaultRule& rule,
                                         std::uint64_t request_body_length,
                                         std::span<const std::string_view> checksum_headers);

}  // namespace emulator
