// Pulling response bodies chunk by chunk with a length check, and collecting a
// whole body into memory under a size cap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "platform/bytes/byte_stream.h"
#include "platform/http/client.h"

namespace kiv_sdk::internal {

inline constexpr std::uint64_t kResponseBodyLimit = 52'428'800;

class ResponseBodyReader {
 public:
  ResponseBodyReader(platform::bytes::ByteStream* body, std::optional<std::uint64_t> expected)
      : body_(body), expected_(expected) {}

  // The next chunk, none at the end, or the body's error; an end before the
  // announced length is "premature end, expected {}, actual {}".
  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next();
  std::uint64_t received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  platform::bytes::ByteStream* body_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// The whole body; more than `limit` octets (announced or received) is the
// client error "response body exceeds {} bytes", never a cut body.
boost::asio::awaitable<KivResult<std::string>> read_response_body(
    platform::http::Response response, std::uint64_t limit = kResponseBodyLimit);

}  // namespace kiv_sdk::internal
