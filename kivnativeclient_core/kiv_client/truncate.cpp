// Truncate: an object cannot be cut in place, so it is opened as a random-write
// stream in the client's context, truncated, flushed (which rewrites the
// object, copying the untouched parts on the service) and closed.
#include <fmt/format.h>

#include "kivnativeclient_core/common/storage_class_text.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core {

namespace rws = random_write_stream;

KivResult<void> KivClient::truncate(std::string bucket, std::string key, std::int64_t file_id,
                                    std::int64_t new_size) {
  return run_blocking(truncate_body(std::move(bucket), std::move(key), file_id, new_size));
}

boost::asio::awaitable<KivResult<void>> KivClient::truncate_body(std::string bucket,
                                                                 std::string key,
                                                                 std::int64_t file_id,
                                                                 std::int64_t new_size) {
  if (key.empty() || key.back() == '/')
    co_return orv_kiv_sdk::fail(fmt::format("key is invalid, bucket: {}, key: {}", bucket, key));
  // A negative size is below every size and would reach the stream as a cut.
  if (new_size < 0)
    co_return orv_kiv_sdk::fail(fmt::format(
        "new_size must not be negative, bucket: {}, key: {}, new_size: {}", bucket, key, new_size));
  std::optional<std::string> version_id;
  std::optional<Sse> sse;
  auto head = co_await head_object_async(bucket, key, std::move(version_id), std::move(sse));
  if (!head) co_return std::unexpected(std::move(head.error()));
  const auto& object = head->object;
  if (object.size == new_size) co_return KivResult<void>{};
  if (object.size < new_size)
    co_return orv_kiv_sdk::fail(
        fmt::format("the size of key is less than new_size, bucket: {}, key: {}, size: {}", bucket,
                    key, object.size));
  auto context = std::dynamic_pointer_cast<random_write_stream_context::RandomWriteStreamContext>(
      random_write_context());
  if (!context) co_return orv_kiv_sdk::fail("default context is not set");

  rws::OpenRequest request;
  request.etag = object.etag;
  request.size = object.size;
  request.crc64 = object.crc64;
  request.meta = object.meta;
  request.storage_class = common::storage_class_text(object.storage_class);
  request.exists = true;
  auto opened = context->open_write_stream(bucket, key, file_id, request);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stream = std::move(opened->stream);
  if (auto cut = co_await rws::truncate(stream, new_size); !cut)
    co_return std::unexpected(std::move(cut.error()));
  if (auto flushed = co_await rws::flush(stream); !flushed)
    co_return std::unexpected(std::move(flushed.error()));
  if (auto closed = co_await rws::close(stream); !closed)
    co_return std::unexpected(std::move(closed.error()));
  // A stream this call opened is nobody else's and nobody writes through it
  // again: it leaves the context now, with all its parts, rather than after
  // the idle time of the background recycle, or a job truncating many files
  // would keep a closed stream (and the local copy of its cut part) for each
  // of them until then.
  if (!opened->reused && context->remove_closed_stream(stream)) {
    (void)co_await rws::background_async_abort(stream);
    co_return KivResult<void>{};
  }
  // A stream it shared stays for its other users, without the local copies
  // of the parts the written object holds.
  co_await rws::drop_written_local_copies(stream);
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core
