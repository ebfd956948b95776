// Concatenation: the sources read through read streams, 1 MiB at a time, and
// written in order into one write stream that continues the target object.
#include <fmt/format.h>

#include <utility>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "kivnativeclient_core/write_stream/writer.h"

namespace kivnativeclient_core {
namespace {

constexpr std::int64_t kConcatReadSize = 1048576;

// Copies one source to the end of `writer`; the first read or write error.
boost::asio::awaitable<KivResult<void>> copy_source(
    std::shared_ptr<ReadStream> source, std::shared_ptr<write_stream::WriteStream> writer) {
  // Position in this source only. The position in the target is kept by `writer`, so it carries
  // over from one source to the next.
  std::int64_t offset = 0;
  for (;;) {
    auto chunk = co_await ReadStream::read_async(source, offset, kConcatReadSize, true);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // A null or empty chunk marks the end of the source, so an empty source succeeds without
    // writing anything.
    if (!*chunk || (*chunk)->empty()) co_return KivResult<void>{};
    auto written = co_await writer->write_async(writer->offset(), (*chunk)->span());
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Advances by the bytes received, not by the size asked for, so a short read skips nothing. A
    // 3000-byte source read in one chunk moves the offset to 3000, and the next read finds the
    // end.
    offset += static_cast<std::int64_t>((*chunk)->size());
  }
}

}  // namespace

KivResult<UniObject> KivClient::concat(std::string bucket, std::string key,
                                       std::vector<std::pair<std::string, std::string>> sources) {
  return run_blocking(concat_body(std::move(bucket), std::move(key), std::move(sources)));
}

boost::asio::awaitable<KivResult<UniObject>> KivClient::concat_body(
    std::string bucket, std::string key, std::vector<std::pair<std::string, std::string>> sources) {
  // Checked before the first backend call, so a refused key causes no traffic.
  if (key.empty() || key.back() == '/') {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("key is invalid, bucket: {}, key: {}", bucket, key)));
  }
  // The target must already exist: a failed head ends the call before a write stream is opened.
  auto head = co_await head_object_async(bucket, key, std::nullopt, std::nullopt);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // With nothing to append, the head result is returned as it is and the target is not rewritten.
  if (sources.empty()) co_return std::move(head->object);
  const UniObject& target = head->object;
  WriteOptions options;
  if (target.storage_class)
    options.storage_class = std::string(orv_kiv_sdk::to_text(*target.storage_class));
  // Ties the write to the version the head saw, since the appended data continues exactly that
  // content.
  options.if_match = target.etag;
  // Named arguments: g++ 12 may destroy temporaries of a co_await expression twice.
  std::optional<write_stream::EtagSize> etag_size =
      write_stream::EtagSize{target.etag, target.size, target.crc64};
  std::optional<ObjectMeta> meta = target.meta;
  std::optional<std::string> temp_folder = temp_folder_;
  auto writer = co_await open_write_stream_async(bucket, key, std::move(options), std::move(meta),
                                                 std::move(etag_size), std::move(temp_folder),
                                                 std::nullopt, temp_quota_, true);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  // Sources are copied one after another through the same writer, which is what keeps them in list
  // order.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ReadStreamRequest request;
    request.bucket = sources[i].first;
    request.key = sources[i].second;
    request.open_at_once = true;
    request.prefetch_mode = true;
    auto reader = co_await new_read_stream(std::move(request));
    auto copied = co_await copy_source(reader, *writer);
    if (!copied) {
      co_await ReadStream::close_async(reader);
      // Drops the unfinished write so the target keeps its old content. If the abort fails too,
      // its error is returned instead of the copy error.
      auto aborted = co_await (*writer)->abort_async();
      if (!aborted) co_return std::unexpected(std::move(aborted.error()));
      co_return std::unexpected(std::move(copied.error()));
    }
  }
  auto closed = co_await (*writer)->close_async();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  // Asked for only after a successful close. The fields below describe the whole target, old
  // content included.
  const auto result = co_await (*writer)->upload_result_async();
  UniObject object;
  object.bucket = std::move(bucket);
  object.key = std::move(key);
  object.etag = result.etag;
  object.size = result.size;
  object.crc64 = result.crc64;
  object.crc32c = result.crc32c;
  co_return object;
}

}  // namespace kivnativeclient_core
