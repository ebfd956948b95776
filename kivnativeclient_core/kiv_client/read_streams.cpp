// Opening read streams: which of the client's resources and defaults a new
// stream receives, and whether its first fetch starts before it is returned.
#include "kivnativeclient_core/cache/block_cache.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/read_ahead.h"
#include "kivnativeclient_core/read_stream/stream.h"

namespace kivnativeclient_core {

namespace {

// The coroutine holds its own reference to the client, so the client stays alive while the
// blocking caller waits. new_read_stream returns a plain stream pointer, which is wrapped here as
// a success.
boost::asio::awaitable<KivResult<std::shared_ptr<ReadStream>>> open_read_stream_body(
    std::shared_ptr<KivClient> client, KivClient::ReadStreamRequest request) {
  co_return co_await client->new_read_stream(std::move(request));
}

// Listed entries get streams that start fetching at once, each holding its
// prefetch permit until its first fetch ends.
class ClientReadAheadOpener final : public ReadAheadOpener {
 public:
  explicit ClientReadAheadOpener(std::shared_ptr<KivClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::shared_ptr<ReadStream>> open(
      ReadAheadTarget target, platform::async::OwnedPermit permit) override {
    KivClient::ReadStreamRequest request{.bucket = std::move(target.bucket),
                                         .key = std::move(target.key),
                                         .prefetch_mode = target.options.prefetch_mode,
                                         .keep_history = target.options.stream_flag,
                                         .part_size = target.options.chunk_size,
                                         .version_id = std::move(target.version_id)};
    // The etag, size and checksum are taken together or not at all: an entry whose size is
    // negative counts as unknown, so its etag is not used either. A size of 0 is a known size.
    if (target.known && target.known->size >= 0) {
      request.etag = std::move(target.known->etag);
      request.size = target.known->size;
      request.crc64 = target.known->crc64;
    }
    auto stream = co_await client_->new_read_stream(std::move(request));
    // Read later by whoever takes the batch: fetched in parallel meanwhile.
    co_await ReadStream::open_async(stream, std::move(permit),
                                    read_stream::FetchPlacement::spread);
    co_return stream;
  }

 private:
  const std::shared_ptr<KivClient> client_;
};

}  // namespace

namespace kiv_client {
// The opener shares ownership of the client, so the client lives at least as long as the
// read-ahead that uses the opener.
std::shared_ptr<ReadAheadOpener> read_ahead_opener(std::shared_ptr<KivClient> client) {
  return std::make_shared<ClientReadAheadOpener>(std::move(client));
}
}  // namespace kiv_client

boost::asio::awaitable<std::shared_ptr<ReadStream>> KivClient::new_read_stream(
    ReadStreamRequest request) {
  read_stream::ReadStreamOptions options;
  options.size = request.size;
  options.crc64 = request.crc64;
  options.etag = std::move(request.etag);
  options.bucket = std::move(request.bucket);
  options.key = std::move(request.key);
  options.version_id = std::move(request.version_id);
  options.sse = std::move(request.sse);
  options.fetch_resources = {.block_cache = block_cache_, .buffer_pool = buffer_pool_};
  // A part size that is missing or not above zero falls back to the client's read part size, so a
  // request of 0 never becomes a window of 0.
  options.max_window =
      request.part_size && *request.part_size > 0 ? *request.part_size : part_sizes_.read_part_size;
  options.max_queued_fetchers = max_prefetch_tasks_;
  options.read_stream_retry_count = read_stream_retry_count_;
  // Only an unset value takes the client's default; an explicit false turns the check off even
  // when the client has it on.
  options.crc_check = request.crc_check.value_or(enable_crc_);
  options.start_at_max_window = request.prefetch_mode;
  options.keep_history = request.keep_history;
  // The client must already be owned by a shared_ptr here, as shared_from_this throws otherwise.
  // The options are moved in, so each one has to be set above this line.
  auto stream = ReadStream::create(shared_from_this(), std::move(options));
  // No permit is passed on this path. The read-ahead opener calls open_async itself, because it
  // has a permit to hand over.
  if (request.open_at_once) co_await ReadStream::open_async(stream, std::nullopt);
  co_return stream;
}

KivResult<std::shared_ptr<ReadStream>> KivClient::open_read_stream(ReadStreamRequest request) {
  return run_blocking(open_read_stream_body(shared_from_this(), std::move(request)));
}

}  // namespace kivnativeclient_core
