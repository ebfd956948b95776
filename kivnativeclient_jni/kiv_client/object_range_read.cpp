#include "kivnativeclient_jni/kiv_client/object_range_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace asio = boost::asio;
namespace core = kivnativeclient_core;

// A Java byte array holds at most this many bytes.
constexpr std::uint64_t kMaxJavaArray = std::numeric_limits<std::int32_t>::max() - 8;

asio::awaitable<KivResult<std::vector<std::uint8_t>>> read_range_body(
    std::shared_ptr<core::KivClient> client, std::string bucket, std::string key,
    std::int64_t offset, std::int64_t length) {
  auto got =
      co_await client->get_object_async(std::move(bucket), std::move(key), std::nullopt,
                                        std::nullopt, range_header(offset, length), std::nullopt);
  if (!got) {
    // The offset lies at or past the end of the object: the read ends there.
    if (const auto* server = got.error().server(); server && server->status_code == 416)
      co_return std::vector<std::uint8_t>();
    co_return std::unexpected(std::move(got.error()));
  }
  if (!got->body) co_return std::vector<std::uint8_t>();
  // A service that ignores the range answers with the whole object.
  const std::uint64_t skip = got->content_range.empty() ? static_cast<std::uint64_t>(offset) : 0;
  auto collected = co_await collect_range(*got->body, skip, static_cast<std::uint64_t>(length));
  co_return collected;
}

}  // namespace

std::string range_header(std::int64_t offset, std::int64_t length) {
  std::int64_t last = 0;
  if (__builtin_add_overflow(offset, length - 1, &last))
    last = std::numeric_limits<std::int64_t>::max();
  return fmt::format("bytes={}-{}", offset, last);
}

asio::awaitable<KivResult<std::vector<std::uint8_t>>> collect_range(
    platform::bytes::ByteStream& body, std::uint64_t skip, std::uint64_t length) {
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 8u << 20)));
  while (data.size() < length) {
    auto chunk = co_await body.next();
    if (!chunk)
      co_return std::unexpected(KivError::client_error_with_cause(
          "read object range failed", orv_kiv_sdk::KivErrorCauseKind::IoError, chunk.error()));
    if (!*chunk) break;
    const std::uint8_t* bytes = (*chunk)->data();
    std::uint64_t size = (*chunk)->size();
    const std::uint64_t skipped = std::min(skip, size);
    skip -= skipped;
    bytes += skipped;
    size -= skipped;
    const std::uint64_t take = std::min<std::uint64_t>(size, length - data.size());
    if (data.size() + take > kMaxJavaArray)
      co_return std::unexpected(
          KivError::client_error("read object range result is too large for a Java byte array"));
    data.insert(data.end(), bytes, bytes + take);
  }
  co_return data;
}

KivResult<std::vector<std::uint8_t>> read_object_range(
    const std::shared_ptr<core::KivClient>& client, std::string bucket, std::string key,
    std::int64_t offset, std::int64_t length) {
  return client->run_blocking(
      read_range_body(client, std::move(bucket), std::move(key), offset, length));
}

}  // namespace kivnativeclient_jni::kiv_client
