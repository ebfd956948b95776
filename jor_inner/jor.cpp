/*
 * Turns a token's text into its expiry, and errors into their display texts. parse_jwt_svid splits
 * the token at its dots, decodes the parts, and passes the header to read_header and the payload
 * to JwtClaims::from_json. Any failed check gives the same InvalidJwtSvid error, so the cause is
 * not passed on. The expiry is not compared with the current time here; that is left to the
 * caller.
 */
#include "jor_inner/jor.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto/base64.h"
#include "platform/json/decode.h"
#include "platform/json/reader.h"
#include "platform/time/saturating.h"

namespace jor_inner {
namespace pj = platform::json;

std::string_view grpc_code_name(int code) {
  // The status code is the index, so the order is the mapping: 7 gives the permission text, 13 the
  // internal error. Codes outside 0 to 16 read as "Unknown error", just like code 2.
  static constexpr std::string_view kNames[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials"};
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "Unknown error";
  return kNames[code];
}

std::string GrpcStatus::to_string() const {
  // Doubled braces are fmt's escape for literal ones, so the text ends in "MetadataMap { headers:
  // {} }" whatever the status was.
  return fmt::format(
      "status: {}, message: {}, details: [], metadata: MetadataMap {{ headers: {{}} }}",
      grpc_code_name(code), pj::quote_text(message));
}

std::string JorError::to_string() const {
  switch (kind_) {
    case Kind::NoTokenSource:
      return "no JOR token source found";
    case Kind::ReadTokenSource:
      return fmt::format("failed to read JOR token source: {}", detail_);
    case Kind::InvalidJwtSvid:
      return "invalid JWT SVID token";
    case Kind::AgentRequest:
      return fmt::format("JOR agent request failed: {}", detail_);
    case Kind::AgentConnection:
      return fmt::format("JOR agent connection failed: {}", detail_);
    case Kind::AgentTimeout:
      return "JOR agent request timed out";
  }
  return "invalid JWT SVID token";
}

namespace {

constexpr std::string_view kClaimKeys[] = {"exp", "sub"};
constexpr pj::RecordSpec kClaims{"struct JwtClaims", kClaimKeys, 0b11,
                                 "struct JwtClaims with 2 elements"};

bool read_claims(pj::Reader& r, JwtClaims& out) {
  return pj::read_record(r, kClaims, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_u64(r, out.exp) : pj::read_text(r, out.sub);
  });
}

// The header must be an object with an "alg" string; nothing else is read.
bool read_header(pj::Reader& r, bool& has_alg) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  // Unlike the claims, the header has no array form, so [1] is refused here.
  if (c != '{') return r.invalid_type("struct Header");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  bool has = false;
  std::string_view key;
  while (true) {
    if (!r.next_key(first, key, has)) return false;
    if (!has) break;
    const bool is_alg = key == "alg";
    if (!r.expect_colon()) return false;
    if (is_alg) {
      // Only a repeated alg is refused; other keys are skipped without being remembered.
      if (has_alg) return r.fail("duplicate field `alg`");
      std::string alg;
      // The value must be a string, but its content is dropped: no algorithm name is preferred or
      // excluded.
      if (!pj::read_text(r, alg)) return false;
      has_alg = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  r.leave();
  return has_alg || r.fail("missing field `alg`");
}

std::optional<std::string> decode_part(std::string_view part) {
  auto bytes = platform::crypto::base64url_decode_nopad(part);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

pj::Result<JwtClaims> JwtClaims::from_json(std::string_view payload) {
  return pj::decode<JwtClaims>(payload, read_claims);
}

JorResult<WallTime> parse_jwt_svid(std::string_view token) {
  const auto invalid = std::unexpected(JorError::invalid_jwt_svid());
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    // For "ab.c.d" the dots are at 2 and 4, giving "ab", "c" and, with npos as the length, the
    // rest "d". Two adjacent dots give an empty part.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return invalid;
  for (const auto part : parts) {
    // Refused before decoding, so a token with an empty signature does not depend on how the
    // decoder treats empty input.
    if (part.empty()) return invalid;
  }
  const auto header = decode_part(parts[0]);
  if (!header) return invalid;
  {
    pj::Reader r(*header);
    bool has_alg = false;
    if (!read_header(r, has_alg) || !r.finish()) return invalid;
  }
  if (!decode_part(parts[2])) return invalid;
  const auto payload = decode_part(parts[1]);
  if (!payload) return invalid;
  auto claims = JwtClaims::from_json(*payload);
  if (!claims) return invalid;
  if (!claims->sub.starts_with("spiffe://")) return invalid;
  // Two limits apply: 9223372036854775808 is refused here, while 9223372036854775807 passes and is
  // then clamped to the clock's last instant if that comes sooner.
  if (claims->exp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid;
  }
  // Expiries beyond what the clock type holds are kept at its last instant.
  return WallTime(platform::time::saturating_cast<WallTime::duration>(
      std::chrono::duration<std::uint64_t>(claims->exp)));
}

}  // namespace jor_inner
