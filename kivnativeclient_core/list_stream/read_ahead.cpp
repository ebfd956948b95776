/*
 * Turns listed entries into open read streams, as many at a time as the shared limiter allows. A
 * caller waits for one permit with acquire_read_ahead_permit and hands it to one of the two open
 * functions, which differ just in the entry type. Both run open_chunk, which collects further free
 * permits, advances the page's cursor and opens one stream per entry, giving up with an empty
 * result once the stop token is cancelled.
 */
#include "kivnativeclient_core/list_stream/read_ahead.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "kivnativeclient_core/common/semaphore.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::async::CancellationToken;
using platform::async::OwnedPermit;
using platform::async::Semaphore;

namespace {

ReadAheadTarget target_of(const std::string& bucket, const UniObject& object,
                          const ReadAheadOptions& options) {
  ReadAheadTarget target{.bucket = bucket, .key = object.key, .options = options};
  // A negative size means the listing gave none, so size, CRC-64 and etag are left out together; a
  // size of 0 counts as known.
  if (object.size >= 0) {
    target.known = ReadAheadKnown{.size = object.size, .crc64 = object.crc64, .etag = object.etag};
  }
  return target;
}

ReadAheadTarget target_of(const std::string& bucket, const UniObjectVersion& version,
                          const ReadAheadOptions& options) {
  ReadAheadTarget target{
      .bucket = bucket, .key = version.key, .version_id = version.version_id, .options = options};
  if (version.size >= 0) {
    target.known =
        ReadAheadKnown{.size = version.size, .crc64 = version.crc64, .etag = version.etag};
  }
  return target;
}

template <class Entry>
asio::awaitable<std::optional<ReadAheadChunk<Entry>>> open_chunk(
    const ReadAhead& read_ahead, std::string bucket, ReadAheadRemaining<Entry>& remaining,
    OwnedPermit first, CancellationToken stop) {
  std::vector<OwnedPermit> permits;
  permits.push_back(std::move(first));
  // Takes extra permits without waiting. With 5 entries left and 2 more permits free, 3 permits
  // are held and the chunk gets 3 entries.
  while (permits.size() < remaining.left()) {
    auto more = read_ahead.limiter->try_acquire();
    if (!more) break;
    permits.push_back(std::move(*more));
  }
  ReadAheadChunk<Entry> chunk;
  for (auto& permit : permits) {
    if (remaining.left() == 0) break;
    if (stop.is_cancelled()) co_return std::nullopt;
    // The cursor moves before the open, so after a cancelled open this entry is gone from
    // `remaining`.
    Entry entry = std::move(remaining.entries[remaining.next++]);
    auto opening =
        read_ahead.opener->open(target_of(bucket, entry, read_ahead.options), std::move(permit));
    auto stopped = stop.cancelled();
    // The first side to finish wins and the other is cancelled; index 1 means the stop token won.
    auto racing = std::move(opening) || std::move(stopped);
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return std::nullopt;
    chunk.streams.push_back(std::move(std::get<0>(raced)));
    chunk.entries.push_back(std::move(entry));
  }
  co_return chunk;
}

}  // namespace

// The awaitable refers to `read_ahead` and `remaining`, so both must outlive it.
asio::awaitable<std::optional<ReadAheadChunk<UniObject>>> open_stream_for_listed_object(
    const ReadAhead& read_ahead, std::string bucket, ReadAheadRemaining<UniObject>& remaining,
    OwnedPermit first, CancellationToken stop) {
  return open_chunk<UniObject>(read_ahead, std::move(bucket), remaining, std::move(first),
                               std::move(stop));
}

asio::awaitable<std::optional<ReadAheadChunk<UniObjectVersion>>> open_stream_for_listed_version(
    const ReadAhead& read_ahead, std::string bucket,
    ReadAheadRemaining<UniObjectVersion>& remaining, OwnedPermit first, CancellationToken stop) {
  return open_chunk<UniObjectVersion>(read_ahead, std::move(bucket), remaining, std::move(first),
                                      std::move(stop));
}

asio::awaitable<std::optional<OwnedPermit>> acquire_read_ahead_permit(
    std::shared_ptr<Semaphore> limiter, CancellationToken stop) {
  // Checked first, so that a cancelled token does not compete with a free permit.
  if (stop.is_cancelled()) co_return std::nullopt;
  auto acquiring = common::acquire_permit(std::move(limiter));
  auto stopped = stop.cancelled();
  auto racing = std::move(acquiring) || std::move(stopped);
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace kivnativeclient_core
