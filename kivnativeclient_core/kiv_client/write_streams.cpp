// Opening of write streams: which of the client's resources a stream gets.
#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/write_stream/writer.h"

namespace kivnativeclient_core {

using write_stream::EtagSize;
using write_stream::WriteStream;

// Blocks the calling thread until open_write_stream_async has answered. A put passes neither an
// etag and size nor an Sse; its metadata goes along, and the temp folder and temp quota are the
// client's own.
KivResult<std::shared_ptr<WriteStream>> KivClient::open_put_stream(std::string bucket,
                                                                   std::string key,
                                                                   WriteOptions options,
                                                                   std::optional<ObjectMeta> meta) {
  return run_blocking(open_write_stream_async(std::move(bucket), std::move(key), std::move(options),
                                              std::move(meta), std::nullopt, temp_folder_,
                                              std::nullopt, temp_quota_, false));
}

KivResult<std::shared_ptr<WriteStream>> KivClient::open_append_stream(
    std::string bucket, std::string key, WriteOptions options, std::optional<EtagSize> etag_size,
    std::optional<Sse> sse) {
  // Refused before the coroutine is built: it takes an absent etag_size without complaint, since a
  // put passes none, so a forgotten value would otherwise open like a put.
  if (!etag_size) return std::unexpected(KivError::client_error("etag_size must not be none"));
  return run_blocking(open_write_stream_async(std::move(bucket), std::move(key), std::move(options),
                                              std::nullopt, std::move(etag_size), temp_folder_,
                                              std::move(sse), temp_quota_, false));
}

boost::asio::awaitable<KivResult<std::shared_ptr<WriteStream>>> KivClient::open_write_stream_async(
    std::string bucket, std::string key, WriteOptions options, std::optional<ObjectMeta> meta,
    std::optional<EtagSize> etag_size, std::optional<std::string> temp_directory,
    std::optional<Sse> sse, std::shared_ptr<QuotaLimiter> write_quota, bool from_concat) {
  // A part size from the options counts only from 1 up: 0, -5 or none at all gives the client's
  // write_part_size. It is read here because options is moved into the config just below.
  const std::int64_t requested = options.write_part_size && *options.write_part_size >= 1
                                     ? *options.write_part_size
                                     : part_sizes_.write_part_size;
  write_stream::OpenArgs args;
  args.config = write_stream::WriterConfig{std::move(options), std::move(bucket), std::move(key),
                                           std::move(meta), std::move(sse)};
  args.etag_size = std::move(etag_size);
  args.part_size = requested;
  args.upload_task_count = max_upload_part_tasks_;
  args.max_retry_count = max_retry_count_;
  args.enable_crc = enable_crc_;
  args.force_copy = from_concat;
  args.temp_folder = std::move(temp_directory);
  args.write_quota = std::move(write_quota);
  // shared_from_this needs a client already owned by a std::shared_ptr and throws
  // std::bad_weak_ptr otherwise.
  args.client = shared_from_this();
  co_return co_await WriteStream::open(std::move(args));
}

}  // namespace kivnativeclient_core
