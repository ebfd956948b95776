// Pieces of an answer that every emulator builds the same way: plain JSON and
// empty answers, the request id drawn from the request count, and the body
// shape a fault rule asks of streamed content.
#pragma once

#include "emulator/body_stream.h"
#include "emulator/faults.h"
#include "platform/http/server.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace emulator {

platform::http::ServerResponse json_response(unsigned status, std::string body);
platform::http::ServerResponse empty_response(unsigned status);

// The id of the n-th request: 24 hex digits, spread so that ids of
// neighbouring requests do not look alike.
std::string request_id_of(std::uint64_t n);

// Why a request body could not be read whole.
struct BodyFailure {
  enum class Kind { BadLength, TooLarge, EndedEarly };
  Kind kind;
  std::string detail;  // for EndedEarly, what the body stream said
};

// Reads the whole request body, at most `limit` bytes, checking a
// Content-Length first; `body_length` is set once a body stream was read to
// its end.
boost::asio::awaitable<std::expected<std::string, BodyFailure>> read_whole_body(
    platform::http::ServerRequest& request, std::uint64_t limit, std::uint64_t& body_length);

// A short or slow body, when `rule` asks for one; other rules leave `shape` as it is.
void shape_body(BodyShape& shape, const std::optional<FaultRule>& rule);

}  // namespace emulator
