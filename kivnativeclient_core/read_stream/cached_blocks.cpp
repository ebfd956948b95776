// The cached-block path: the range is served block by block from the client's
// block cache while the blocks are there; from the first missing block on it is
// read from the store in block-aligned requests, every block received is stored
// in the cache and the part the range needs is delivered.
#include <vector>

#include "kivnativeclient_core/cache/block_cache.h"
#include "kivnativeclient_core/common/consume.h"
#include "kivnativeclient_core/common/record_transfer.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/cancel_race.h"
#include "kivnativeclient_core/read_stream/fetch_task.h"
#include "platform/crc/crc64.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::read_stream {

namespace {

// Upper bound on the bytes asked for in one store request, unless a single block is larger.
constexpr std::int64_t kBytesPerRequest = 50 << 20;

// Blocks are numbered from 1: block n covers [S × (n − 1), S × n).
struct BlockSpan {
  std::int64_t size;  // S
  std::int64_t first;
  // Bytes of the first block that lie before the range; only that block is entered part-way.
  std::int64_t skip;
  std::int64_t last;
  // Exclusive end of the range inside the last block, from 1 to S. The range may reach past the
  // object's end, so to() also caps it at the block's real length.
  std::int64_t last_end;
  std::int64_t from(std::int64_t n) const { return n == first ? skip : 0; }
  std::int64_t to(std::int64_t n, std::int64_t block_length) const {
    return n == last ? std::min(last_end, block_length) : block_length;
  }
};

BlockCacheKey cache_key(const ObjectInfoCell& info, std::string etag) {
  // A part of an upload in progress never shares entries with the object.
  std::string key = info.key();
  if (const auto& part = info.uploaded_part())
    key = fmt::format("{}?uploadId={}&partNumber={}", key, part->upload_id, part->part_number);
  return BlockCacheKey{.bucket = info.bucket(),
                       .key = std::move(key),
                       .etag = std::move(etag),
                       .last_modified = std::nullopt};
}

// State of one fetch, driven by run(). It holds references to the task input and the cache, so it
// must not outlive the coroutine that builds it.
struct CachedFetch {
  FetchTaskInput& in;
  BlockCache& cache;
  BlockSpan span;
  BlockCacheKey key;
  std::int64_t object_size;
  std::int64_t chunk_offset;
  // Runs over the delivered bytes only, in range order, and is present only when the caller
  // supplied a cell for the result.
  std::optional<platform::crc::Crc64> crc;
  // Turns false once the reader stops taking chunks. Blocks still arriving from the current
  // request go on into the cache, but nothing more is delivered and the checksum is not published.
  bool delivering = true;

  void store_crc() {
    if (crc) in.parts.crc_cell->store(crc->value());
  }

  boost::asio::awaitable<bool> deliver(const Bytes& block, std::int64_t n) {
    const std::int64_t from = span.from(n);
    const std::int64_t to = span.to(n, static_cast<std::int64_t>(block.size()));
    Bytes part = block.slice(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    if (crc) crc->update(part.span());
    co_return co_await deliver_chunks(std::move(part), in, chunk_offset);
  }

  // The length block n must have, from the object size.
  std::int64_t expected_length(std::int64_t n) const {
    // Every block is full except the object's last: with S = 300 and 1000 bytes, block 4 must have
    // 1000 - 900 = 100.
    return std::min(span.size, object_size - span.size * (n - 1));
  }

  // Not a coroutine itself: it builds the arguments at once and hands back the client's awaitable.
  // The byte range is inclusive, so with S = 100 blocks 3 to 5 become bytes=200-499. Its end may
  // lie past the end of the object.
  boost::asio::awaitable<KivResult<UniGetObjectOutput>> request(std::int64_t first_block,
                                                                std::int64_t last_block) {
    const auto& info = *in.info;
    std::optional<std::string> etag;
    if (!key.etag.empty()) etag = key.etag;
    std::string range =
        fmt::format("bytes={}-{}", span.size * (first_block - 1), span.size * last_block - 1);
    if (const auto& part = info.uploaded_part())
      return in.client->get_uploaded_part_async(info.bucket(), info.key(), part->upload_id,
                                                part->part_number, std::move(etag),
                                                std::move(range), in.sse);
    return in.client->get_object_async(info.bucket(), info.key(), info.version_id(),
                                       std::move(etag), std::move(range), in.sse);
  }

  // The error travels through the same channel as the data. The send result is ignored because
  // callers end the path either way.
  boost::asio::awaitable<void> fail(KivError error) {
    Chunk chunk = Chunk::failure(std::move(error));
    (void)co_await send_chunk(std::move(chunk), *in.parts.budget);
  }

  // Stores block n and delivers the part the range needs; false ends the path.
  boost::asio::awaitable<bool> complete(Bytes block, std::int64_t n, bool last_of_request) {
    const auto& info = *in.info;
    const auto length = static_cast<std::int64_t>(block.size());
    if (length != expected_length(n)) {
      // A short body must never become a short block in the cache or shift
      // the bytes the reader gets.
      platform::log::error(
          kTarget, "[read_stream] short block {} of {} bytes in bucket {} with key {}, expected {}",
          n, length, info.bucket(), info.key(), expected_length(n));
      co_await fail(KivError::client_error_from_string(
          fmt::format("read object [{}] failed, block {} has {} bytes, expected {}", info.key(), n,
                      length, expected_length(n))));
      co_return false;
    }
    // Registered before the flag is read, so that no gap opens between this check and the race
    // below.
    auto cancelled = in.cancel->registration();
    if (!in.shut_down->load()) {
      // The block number and S × n, the block's exclusive end in the object, must match the pair
      // run() passes to get, or the block would not be found again.
      auto stored = co_await or_cancelled(
          cache.put(*in.client->runtime(), key, block, static_cast<std::uint64_t>(n),
                    static_cast<std::uint64_t>(span.size * n)),
          std::move(cancelled));
      // An empty outer result means cancellation and ends the path without an error chunk. A
      // failed write is only logged, since the reader can still be served from memory.
      if (!stored) co_return false;
      if (!*stored) {
        if (last_of_request)
          platform::log::error(kTarget,
                               "[read_stream] write block in bucket {} with key {} failed, {}",
                               info.bucket(), info.key(), stored->error().format_message());
        else
          platform::log::warn(kTarget,
                              "[read_stream] write block for object {} in bucket {} failed, {}",
                              info.key(), info.bucket(), stored->error().format_message());
      }
    }
    if (!delivering) co_return true;
    const std::int64_t from = span.from(n);
    const std::int64_t to = span.to(n, length);
    // Happens when the range starts beyond the object's end but inside its last block: with S =
    // 300, 1000 bytes and start 1050, skip is 150 while block 4 ends at 100. Slicing would turn
    // the negative length into a huge unsigned one.
    if (last_of_request && to < from) {
      platform::log::error(kTarget,
                           "[read_stream] encounter eof and start_offset {} is larger than "
                           "end_offset {}, bucket {}, key {}",
                           from, to, info.bucket(), info.key());
      co_await fail(KivError::client_error_from_string(fmt::format(
          "[read_stream] encounter eof and start_offset {} is larger than end_offset {}", from,
          to)));
      co_return false;
    }
    if (!co_await deliver(block, n)) delivering = false;
    co_return true;
  }

  // Both loops share current: the first advances it through cached blocks, the second continues
  // from the block where the first stopped and does not return to the cache.
  boost::asio::awaitable<void> run() {
    const auto& info = *in.info;
    auto& runtime = *in.client->runtime();
    std::int64_t current = span.first;
    for (; current <= span.last; ++current) {
      if (in.parts.budget->channel.is_closed() || in.shut_down->load()) co_return;
      auto block = co_await cache.get(runtime, key, static_cast<std::uint64_t>(current),
                                      static_cast<std::uint64_t>(span.size * current));
      // Whatever the reason, a failed lookup only moves the fetch to the store; the message merely
      // decides whether it is logged as an ordinary miss.
      if (!block) {
        if (block.error().client() && block.error().client()->message == "path not found")
          platform::log::debug(kTarget, "get block in bucket {} with key {} failed", info.bucket(),
                               info.key());
        else
          platform::log::error(kTarget, "get block in bucket {} with key {} failed", info.bucket(),
                               info.key());
        break;
      }
      // A cached block of the wrong length is not trusted; the store serves it.
      if (static_cast<std::int64_t>(block->size()) != expected_length(current)) break;
      // Nothing is left to store for blocks already in the cache, so a reader that is gone ends
      // the fetch here.
      if (!co_await deliver(*block, current)) co_return;
      if (current == span.last) {
        store_crc();
        co_return;
      }
    }

    // Whole blocks per request: 12 for blocks of 4 MiB, and at least one when a block exceeds the
    // request size, where the division gives 0.
    const std::int64_t per_request = std::max<std::int64_t>(1, kBytesPerRequest / span.size);
    std::int64_t retries_left = in.retry_count;
    for (;;) {
      if (current > span.last) {
        if (delivering) store_crc();
        co_return;
      }
      if (in.parts.budget->channel.is_closed() || in.shut_down->load()) co_return;
      // With 12 blocks per request and blocks 1 to 30 missing, the requests cover 1-12, 13-24 and
      // 25-30.
      const std::int64_t upto = std::min(current + per_request - 1, span.last);
      auto cancelled = in.cancel->registration();
      // Read again after registering, so a shutdown since the check above is not missed.
      if (in.shut_down->load()) co_return;
      const auto started = std::chrono::steady_clock::now();
      auto answer = co_await or_cancelled(request(current, upto), std::move(cancelled));
      if (!answer) {
        platform::log::debug(kTarget, "[read_stream] get object in bucket {} with key {} aborted",
                             info.bucket(), info.key());
        co_return;
      }
      in.requests->count.fetch_add(1);
      in.requests->cost_ms.fetch_add(elapsed_ms(started));
      if (!*answer) {
        platform::log::error(kTarget,
                             "[read_stream] get object in bucket {} with key {} failed, {}",
                             info.bucket(), info.key(), answer->error().format_message());
        // A refused request is final here; the retry budget covers only failures while reading the
        // body.
        co_await fail(std::move(answer->error()));
        co_return;
      }
      UniGetObjectOutput response = std::move(**answer);
      // The answer for an uploaded part does not describe the whole object, so its checksum is
      // kept out of the object's info.
      if (!info.uploaded_part()) in.info->fill_crc32c(response.crc32c);
      std::int64_t block_number = current;
      bool nothing_received = true;
      std::int64_t received = 0;
      std::vector<std::uint8_t> buffer;
      buffer.reserve(static_cast<std::size_t>(span.size));
      const std::int64_t request_length = span.size * (upto - current + 1);
      bool retry = false;
      for (;;) {
        if (in.shut_down->load()) {
          co_await common::consume_to_eof(std::nullopt, std::move(response.body),
                                          static_cast<std::uint64_t>(received),
                                          static_cast<std::uint64_t>(request_length));
          co_return;
        }
        auto next = co_await next_body_item(in, *response.body);
        if (!next) co_return;
        auto& item = next->item;
        const std::int64_t wall_start = next->wall_start;
        if (!item) {
          platform::log::error(kTarget,
                               "[read_stream] read object in bucket {} with key {} failed, {}",
                               info.bucket(), info.key(), item.error());
          // Once bytes have arrived, blocks of this request may already be delivered, and starting
          // over from current would send them twice. A retry is therefore allowed only before the
          // first piece.
          if (retries_left < 1 || !nothing_received) {
            co_await fail(KivError::client_error_from_string(
                fmt::format("read object [{}] failed, {}", info.key(), item.error())));
            co_return;
          }
          --retries_left;
          retry = true;
          break;
        }
        if (!*item) {
          // What remains is shorter than S, which complete() accepts only for the object's last
          // block.
          if (!buffer.empty()) {
            if (!co_await complete(Bytes::from_vector(std::move(buffer)), block_number, true))
              co_return;
            ++block_number;
          }
          // Rounded up: 1000 bytes with S = 300 make 4 blocks. If the request ran to block 5,
          // receiving block 4 is enough, as nothing exists beyond it.
          const std::int64_t last_existing = (object_size + span.size - 1) / span.size;
          if (block_number - 1 < std::min(upto, last_existing)) {
            // The body ended before the blocks it was asked for.
            co_await fail(KivError::client_error_from_string(
                fmt::format("read object [{}] failed, the body ended after {} of {} bytes",
                            info.key(), received, request_length)));
            co_return;
          }
          // Moves past the whole request, including blocks beyond the object's end, and gives the
          // next request a fresh retry budget.
          current = upto + 1;
          retries_left = in.retry_count;
          break;
        }
        Bytes piece = std::move(**item);
        co_await common::record_transfer(*in.metrics, "get_object", info.bucket(), wall_start,
                                         static_cast<std::int64_t>(piece.size()),
                                         common::Direction::Read, true);
        nothing_received = false;
        received += static_cast<std::int64_t>(piece.size());
        std::size_t used = 0;
        // Pieces do not follow block borders. With S = 300 and 250 bytes buffered, a piece of 400
        // is taken as 50, 300 and 50: two blocks complete and 50 bytes stay buffered. The buffer
        // is below S at each turn, so take is never zero.
        while (used < piece.size()) {
          const std::size_t take =
              std::min(piece.size() - used, static_cast<std::size_t>(span.size) - buffer.size());
          buffer.insert(buffer.end(), piece.data() + used, piece.data() + used + take);
          used += take;
          if (static_cast<std::int64_t>(buffer.size()) == span.size) {
            if (block_number > upto) {
              co_await fail(KivError::client_error_from_string(
                  fmt::format("read object [{}] failed, more bytes than asked for", info.key())));
              co_return;
            }
            if (!co_await complete(Bytes::from_vector(std::move(buffer)), block_number, false))
              co_return;
            // The storage went away with the finished block, so the vector is reset to a known
            // empty state and reserved anew.
            buffer = {};
            buffer.reserve(static_cast<std::size_t>(span.size));
            ++block_number;
          }
        }
      }
      // current has not moved, so the next turn asks for the same blocks again.
      if (retry) continue;
    }
  }
};

}  // namespace

boost::asio::awaitable<void> fetch_cached_blocks(FetchTaskInput& in) {
  // The wait comes first because the range end depends on the length; a length of zero or less, or
  // absent object info, ends the task without sending a chunk.
  const std::int64_t length = co_await in.parts.control->wait_length();
  auto info = in.info->get();
  if (length <= 0 || !info) co_return;
  BlockCache& cache = *in.resources.block_cache;
  const std::int64_t size = cache.block_size();
  const std::int64_t end = in.start + length - 1;
  // With S = 100, start 250 and length 200, end is 449: first is 3 with skip 50, last is 5 with
  // last_end 50. The blocks then deliver 50, 100 and 50 bytes.
  CachedFetch fetch{.in = in,
                    .cache = cache,
                    .span = {.size = size,
                             .first = in.start / size + 1,
                             .skip = in.start % size,
                             .last = end / size + 1,
                             .last_end = end % size + 1},
                    .key = cache_key(*in.info, info->etag),
                    .object_size = info->size,
                    .chunk_offset = in.start,
                    .crc = std::nullopt};
  if (in.parts.crc_cell) fetch.crc.emplace();
  co_await fetch.run();
}

}  // namespace kivnativeclient_core::read_stream
