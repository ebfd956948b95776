// Identity tokens (JWT-SVIDs) of this workload: their checks and claims, the
// identity module's error, and the token sources chosen from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace jor_inner {

// A gRPC status as the agent call reports it.
struct GrpcStatus {
  int code = 0;
  std::string message;

  // "status: <CodeName>, message: \"...\", details: [], metadata: {}".
  std::string to_string() const;
};
std::string_view grpc_code_name(int code);

class JorError {
 public:
  enum class Kind {
    NoTokenSource,
    ReadTokenSource,
    InvalidJwtSvid,
    AgentRequest,
    AgentConnection,
    AgentTimeout
  };
  static JorError no_token_source() { return JorError(Kind::NoTokenSource, {}); }
  static JorError read_token_source(std::string io_error) {
    return JorError(Kind::ReadTokenSource, std::move(io_error));
  }
  static JorError invalid_jwt_svid() { return JorError(Kind::InvalidJwtSvid, {}); }
  static JorError from_status(GrpcStatus status) {
    return JorError(Kind::AgentRequest, status.to_string());
  }
  static JorError agent_connection(std::string transport_error) {
    return JorError(Kind::AgentConnection, std::move(transport_error));
  }
  static JorError agent_timeout() { return JorError(Kind::AgentTimeout, {}); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  JorError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using JorResult = std::expected<T, JorError>;

using WallTime = std::chrono::system_clock::time_point;

struct JwtClaims {
  std::uint64_t exp = 0;
  std::string sub;

  static platform::json::Result<JwtClaims> from_json(std::string_view payload);
};

// Checks the shape (three base64url parts, a header with "alg", a SPIFFE
// subject) and returns the expiry; the signature is decoded, not verified.
JorResult<WallTime> parse_jwt_svid(std::string_view token);

}  // namespace jor_inner
