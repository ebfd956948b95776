/*
 * Collects a byte range of an object in memory by pulling pieces from a read stream. The public
 * function starts a coroutine on the client and blocks the calling thread until it finishes. The
 * coroutine owns its arguments, asks for what is still missing after each piece, and returns
 * either all collected bytes or an error, never both.
 */
#include "kivnativeclient_jni/kiv_client/object_range_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/stream.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

namespace asio = boost::asio;
namespace core = kivnativeclient_core;

// A Java byte array holds at most this many bytes.
constexpr std::uint64_t kMaxJavaArray = std::numeric_limits<std::int32_t>::max() - 8;

// Reads through a read stream opened without etag or size, first piece by first
// piece, until the bytes asked for are there or the object ends.
asio::awaitable<KivResult<std::vector<std::uint8_t>>> read_range_body(
    std::shared_ptr<core::KivClient> client, std::string bucket, std::string key,
    std::int64_t offset, std::int64_t length) {
  core::KivClient::ReadStreamRequest request{.bucket = std::move(bucket), .key = std::move(key)};
  auto stream = co_await client->new_read_stream(std::move(request));
  std::vector<std::uint8_t> data;
  const auto wanted = static_cast<std::uint64_t>(length);
  // The reservation stops at 8 MiB (8 << 20 = 8388608), so a huge length on a small object does
  // not claim memory for bytes that may not exist.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 8u << 20)));
  while (data.size() < wanted) {
    const auto done = static_cast<std::int64_t>(data.size());
    auto got = co_await core::ReadStream::read_async(stream, offset + done, length - done, true);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // An empty piece must end the loop too, as it adds nothing and the same request would repeat
    // forever.
    if (!*got || (*got)->empty()) break;
    // With 10 bytes wanted and 8 held, a piece of 5 adds only 2.
    const std::uint64_t take = std::min<std::uint64_t>((*got)->size(), wanted - data.size());
    // Tests the bytes received, not the requested length, so a huge length is fine on a small
    // object.
    if (data.size() + take > kMaxJavaArray)
      co_return std::unexpected(
          KivError::client_error("read object range result is too large for a Java byte array"));
    data.insert(data.end(), (*got)->data(), (*got)->data() + take);
  }
  co_return data;
}

}  // namespace

KivResult<std::vector<std::uint8_t>> read_object_range(
    const std::shared_ptr<core::KivClient>& client, std::string bucket, std::string key,
    std::int64_t offset, std::int64_t length) {
  return client->run_blocking(
      read_range_body(client, std::move(bucket), std::move(key), offset, length));
}

}  // namespace kivnativeclient_jni::kiv_client
