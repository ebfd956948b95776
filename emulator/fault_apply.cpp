/*
 * Turns a fault rule into changes on a response. fault_status_answer builds a fresh answer, while
 * the other functions edit one the operation has already filled in. apply_fault runs shape_answer
 * first, which marks a connection fault or rewrites checksum headers, then swaps the body for a
 * shaped stream or waits on a timer when the action asks for it.
 */
#include "emulator/fault_apply.h"

#include "emulator/body_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>

namespace emulator {

namespace asio = boost::asio;
using platform::http::Fault;
using platform::http::ServerResponse;

ServerResponse fault_status_answer(const FaultRule& rule, std::string error_body) {
  ServerResponse r;
  r.status = rule.status;
  r.headers = rule.headers;
  if (!rule.body.empty()) {
    r.body = rule.body;
    r.headers.emplace_back("Content-Type", "application/json");
  } else if (!error_body.empty()) {
    r.body = std::move(error_body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (!rule.ec.empty()) r.headers.emplace_back("x-kiv-ec", rule.ec);
  return r;
}

namespace {

// Actions that are not connection faults reach the default and leave r.fault as it was.
void connection_fault(ServerResponse& r, const FaultRule& rule) {
  switch (rule.action) {
    case FaultAction::ResetBeforeStatus:
      r.fault = Fault{Fault::Kind::ResetBeforeStatus};
      break;
    case FaultAction::ResetAfterBytes:
      r.fault = Fault{Fault::Kind::ResetAfterBodyBytes, rule.after_bytes};
      break;
    case FaultAction::Stall:
      r.fault = Fault{Fault::Kind::StallBeforeStatus, 0, rule.stall};
      break;
    case FaultAction::StallAfterBytes:
      r.fault = Fault{Fault::Kind::StallAfterBodyBytes, rule.after_bytes, rule.stall};
      break;
    case FaultAction::Close:
      r.fault = Fault{Fault::Kind::CloseAfterResponse};
      break;
    default:
      break;
  }
}

void set_checksums(ServerResponse& r, std::span<const std::string_view> names, bool wrong) {
  for (const auto name : names) {
    std::optional<std::string> value;
    if (wrong) {
      // A header that is absent or not a decimal number leaves crc at 0. The XOR flips fixed bits,
      // so the result differs from the number parsed: for a crc32c header, 5 becomes 1515870815.
      std::uint64_t crc = 0;
      if (auto v = platform::http::find_header(r.headers, name))
        std::from_chars(v->data(), v->data() + v->size(), crc);
      // A CRC-32C stays a 32-bit number.
      value = std::to_string(name.ends_with("crc32c") ? (crc ^ 0x5a5a5a5au) & 0xffffffffu
                                                     : crc ^ 0x5a5a5a5a5a5a5a5aull);
    }
    // Runs after the old value was read above, and removes repeated headers too, so at most the
    // one wrong value remains.
    for (auto it = r.headers.begin(); it != r.headers.end();) {
      if (platform::http::iequals(it->first, name))
        it = r.headers.erase(it);
      else
        ++it;
    }
    if (value) r.headers.emplace_back(std::string(name), *value);
  }
}

}  // namespace

void shape_answer(ServerResponse& r, const FaultRule& rule,
                  std::span<const std::string_view> checksum_headers) {
  connection_fault(r, rule);
  if (rule.action == FaultAction::WrongChecksum) set_checksums(r, checksum_headers, true);
  if (rule.action == FaultAction::MissingChecksum) set_checksums(r, checksum_headers, false);
}

// The coroutine holds references, so the response, the rule and the names behind the span must
// outlive the wait.
asio::awaitable<void> apply_fault(ServerResponse& r, const FaultRule& rule,
                                  std::uint64_t request_body_length,
                                  std::span<const std::string_view> checksum_headers) {
  shape_answer(r, rule, checksum_headers);
  if (rule.action != FaultAction::ShortBody && rule.action != FaultAction::DelayPerMib) co_return;
  BodyShape shape;
  if (rule.action == FaultAction::ShortBody) shape.cut_after = rule.after_bytes;
  shape.delay_per_mib = rule.delay_per_mib;
  if (!r.stream && !r.body.empty()) {
    // The full size is declared before the body is moved out, so a cut stream delivers less than
    // Content-Length promises.
    const bool declared = platform::http::find_header(r.headers, "content-length").has_value();
    if (!declared) r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    r.stream = make_content_stream(
        Content::of(platform::bytes::Bytes::from_string(std::move(r.body))), shape);
    r.body.clear();
  }
  // A delay for an upload: the request body's MiB.
  if (rule.action == FaultAction::DelayPerMib && request_body_length > 0) {
    // Multiplying before dividing keeps parts of a MiB: 100 ms per MiB and 524288 bytes give 50
    // ms. as_tuple returns a timer error as a value instead of throwing it.
    asio::steady_timer timer(
        co_await asio::this_coro::executor,
        rule.delay_per_mib * static_cast<std::int64_t>(request_body_length) / (1 << 20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace emulator
