// Bodies on their way through the client: an upload body that is cut to its
// declared length, paced through the rate limiter and summed into a CRC-64,
// and a download body that is paced and must reach its announced length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/rate_limiter.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

using ChunkOutcome = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

class UploadBody final : public platform::bytes::ByteStream {
 public:
  // `crc` (when given) holds the running CRC-64 and starts at its value.
  UploadBody(std::unique_ptr<platform::bytes::ByteStream> inner,
             std::optional<std::uint64_t> expected, std::shared_ptr<std::uint64_t> crc,
             std::shared_ptr<RateLimiter> limiter)
      : inner_(std::move(inner)), expected_(expected), crc_(std::move(crc)),
        limiter_(std::move(limiter)) {}
  boost::asio::awaitable<ChunkOutcome> next() override;

 private:
  std::unique_ptr<platform::bytes::ByteStream> inner_;
  std::optional<std::uint64_t> expected_;
  std::shared_ptr<std::uint64_t> crc_;
  std::shared_ptr<RateLimiter> limiter_;
  std::uint64_t sent_ = 0;
};

// With `expected_crc64`, a body whose CRC-64 differs fails at its end with
// "expect crc64 {}, actual crc64 {}".
class DownloadBody final : public platform::bytes::ByteStream {
 public:
  DownloadBody(std::unique_ptr<platform::bytes::ByteStream> inner,
               std::optional<std::uint64_t> expected, std::shared_ptr<RateLimiter> limiter,
               std::optional<std::uint64_t> expected_crc64 = std::nullopt)
      : inner_(std::move(inner)), expected_(expected), limiter_(std::move(limiter)),
        expected_crc64_(expected_crc64) {}
  boost::asio::awaitable<ChunkOutcome> next() override;
  std::uint64_t received() const { return received_; }

 private:
  std::unique_ptr<platform::bytes::ByteStream> inner_;
  std::optional<std::uint64_t> expected_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<std::uint64_t> expected_crc64_;
  std::uint64_t crc64_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace kiv_sdk
