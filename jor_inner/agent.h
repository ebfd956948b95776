// The identity agent client: one unary gRPC call, FetchJWTSVID of the Workload
// API, over cleartext HTTP/2 on a Unix-domain socket, and the agent token
// source that caches its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jor_inner/jor.h"
#include "jor_inner/token_cache.h"
#include "platform/async/mutex.h"

namespace jor_inner::agent {

inline constexpr std::string_view kFetchJwtSvidPath = "/workloadapi.SpiffeWorkloadAPI/FetchJWTSVID";

// The request message: audience ["jor"], no SPIFFE id, in a gRPC frame.
std::string encode_request_frame();

struct JwtSvid {
  std::string spiffe_id;
  std::string svid;  // a secret
  std::string hint;
};
// The answer message (without the gRPC frame); none when it does not decode.
std::optional<std::vector<JwtSvid>> decode_response(std::string_view message);

// The token of the first SVID; a new connection per call, released on return
// or when the caller gives up.
boost::asio::awaitable<JorResult<std::string>> fetch_jwt_svid(std::string socket_path);

// The cached token while fresh, else one agent call bounded by `limit` with
// the still-valid cached token as fallback; `mutex` guards `cache` and is held
// across the call.
boost::asio::awaitable<JorResult<std::string>> agent_token(std::string socket_path,
                                                           platform::async::AsyncMutex& mutex,
                                                           CachedJorToken& cache,
                                                           std::chrono::milliseconds limit);

}  // namespace jor_inner::agent
