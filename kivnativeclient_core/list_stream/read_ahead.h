// Read-ahead of listed entries: the listing producers open read streams for the
// objects or versions they list before handing them over, and the number of such
// streams in their first background fetch is bounded by a shared limiter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivnativeclient_core/uni_client.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/semaphore.h"

namespace kivnativeclient_core {

// The read stream of the core; batches only carry it to their caller.
class ReadStream;

// The settings that every read stream opened ahead by one listing stream gets.
struct ReadAheadOptions {
  // Present only when the caller gave a positive size; absent: the client's default.
  std::optional<std::int64_t> chunk_size;
  // The first and the second read-stream flag, passed on unchanged.
  bool prefetch_mode = false;
  bool stream_flag = false;
};

// What the listing already knows of an entry: its size, CRC-64 and etag.
struct ReadAheadKnown {
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::string etag;
};

// One read stream to open ahead.
struct ReadAheadTarget {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  // Absent when the listing reported no size: the stream then asks the service.
  std::optional<ReadAheadKnown> known;
  ReadAheadOptions options;
};

// Builds read streams for listed entries; the core client implements it over its
// read stream. Shared by a client and its listing producers; thread-safe.
class ReadAheadOpener {
 public:
  virtual ~ReadAheadOpener() = default;
  // Builds the stream and starts its first background fetch with `permit`, which
  // goes back to its limiter when that fetch ends (at once when there is nothing
  // to fetch). A failure stays with the stream and shows when it is read.
  virtual boost::asio::awaitable<std::shared_ptr<ReadStream>> open(
      ReadAheadTarget target, platform::async::OwnedPermit permit) = 0;
};

// What one listing producer needs for read-ahead.
struct ReadAhead {
  std::shared_ptr<ReadAheadOpener> opener;
  std::shared_ptr<platform::async::Semaphore> limiter;
  ReadAheadOptions options;
};

template <class Entry>
struct ReadAheadChunk {
  std::vector<Entry> entries;
  std::vector<std::shared_ptr<ReadStream>> streams;
};

// The entries of a page still to hand over: `entries` from index `next` on.
template <class Entry>
struct ReadAheadRemaining {
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::size_t left() const { return entries.size() - next; }
};

// Starting from `first` (one permit already held), takes further permits of the
// limiter while one is free at once and it holds fewer than there are entries
// left; moves that many entries from the front of `remaining` and opens one read
// stream for each, in order, each stream taking one permit into its first fetch.
// Stops early, dropping what it opened, once `stop` is cancelled; the result then
// is absent.
boost::asio::awaitable<std::optional<ReadAheadChunk<UniObject>>> open_stream_for_listed_object(
    const ReadAhead& read_ahead, std::string bucket, ReadAheadRemaining<UniObject>& remaining,
    platform::async::OwnedPermit first, platform::async::CancellationToken stop);

// The same for versions, opened by key and version id.
boost::asio::awaitable<std::optional<ReadAheadChunk<UniObjectVersion>>>
open_stream_for_listed_version(const ReadAhead& read_ahead, std::string bucket,
                               ReadAheadRemaining<UniObjectVersion>& remaining,
                               platform::async::OwnedPermit first,
                               platform::async::CancellationToken stop);

// One permit of the limiter, or none when `stop` is cancelled first (or the
// limiter was closed).
boost::asio::awaitable<std::optional<platform::async::OwnedPermit>> acquire_read_ahead_permit(
    std::shared_ptr<platform::async::Semaphore> limiter, platform::async::CancellationToken stop);

}  // namespace kivnativeclient_core
