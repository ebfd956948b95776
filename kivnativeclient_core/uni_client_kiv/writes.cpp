// The methods that send object data: puts from a buffer, a stream or a file,
// and appends from a buffer or a file.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/append_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/file_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

namespace {

// Sends puts and appends through the public-cloud SDK. Each method builds the SDK input for its
// kind of source, fills the shared fields through prepare_put or prepare_append, awaits the SDK
// operation with a copy of wclient_, and hands the outcome to put_result or append_result. Those
// two pass an SDK failure on as the error of the KivResult and turn an SDK answer into the
// adapter's output type. The helpers are templates because the inputs for buffer, stream and file
// are separate types that share these field names.
template <class Input>
void prepare_put(Input& input, std::int64_t content_length, WriteOptions write_options,
                 std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  // The length is the caller's figure; it is not measured or compared with the content here.
  input.content_length = content_length;
  apply_put_options(input, std::move(write_options));
  apply_meta(input, std::move(meta));
  input.rate_limiter = kiv_rate_limiter(std::move(rate_limiter));
}

// Appends take no encryption and no forbid-overwrite flag.
template <class Input>
void prepare_append(Input& input, std::int64_t content_length, std::optional<std::uint64_t> offset,
                    std::optional<std::uint64_t> pre_hash_crc64, WriteOptions write_options,
                    OptionalRateLimiter rate_limiter) {
  input.content_length = content_length;
  // An offset beyond the signed range stays negative and the client refuses it.
  if (offset) input.offset = static_cast<std::int64_t>(*offset);
  if (pre_hash_crc64) input.pre_hash_crc64 = *pre_hash_crc64;
  // Reads write_options as a whole, so it runs before the lines below move single fields out of
  // it.
  apply_class_and_acl(input, write_options);
  // From here on, an option that is not set leaves the input's field untouched instead of
  // overwriting it with an empty value.
  if (write_options.content_type) input.content_type = std::move(*write_options.content_type);
  if (write_options.if_match) input.if_match = std::move(*write_options.if_match);
  if (write_options.website_redirect_location)
    input.website_redirect_location = std::move(*write_options.website_redirect_location);
  input.rate_limiter = kiv_rate_limiter(std::move(rate_limiter));
}

// Takes the result by value so that the error, the etag and the request information can be moved
// out instead of copied.
KivResult<UniPutObjectOutput> put_result(KivResult<orv_kiv_sdk::PutObjectOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  // Worked out before request_info is moved into the output below; after that move there would be
  // nothing dependable left to read it from.
  const auto crc32c = written_crc32c(output->request_info, "PutObject");
  return UniPutObjectOutput{.etag = std::move(output->etag),
                            .crc64 = output->hash_crc64ecma,
                            .crc32c = crc32c,
                            .request_info = request_info_of(std::move(output->request_info))};
}

KivResult<UniAppendObjectOutput> append_result(KivResult<orv_kiv_sdk::AppendObjectOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  const auto crc32c = written_crc32c(output->request_info, "AppendObject");
  // next_append_offset has the type of the append methods' offset parameter, so a caller can pass
  // it straight into the following append.
  return UniAppendObjectOutput{
      .next_append_offset = static_cast<std::uint64_t>(output->next_offset),
      .crc64 = output->hash_crc64ecma,
      .crc32c = crc32c,
      .request_info = request_info_of(std::move(output->request_info))};
}

}  // namespace

// The arguments come by value because an asio awaitable does not start until it is awaited; by
// then the caller's own strings and chunks may be gone, while the coroutine frame still holds
// these copies.
UniTask<UniPutObjectOutput> OrvaneKivClient::put_object_from_buffer_with_crc64(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> crc64, WriteOptions write_options, std::optional<ObjectMeta> meta,
    OptionalRateLimiter rate_limiter) {
  auto input = orv_kiv_sdk::PutObjectFromBufferInput::make(std::move(bucket), std::move(key));
  input.set_content(chunks_or_empty(std::move(content)));
  // Handed on as an optional, so a caller without a precomputed checksum passes nullopt and the
  // input carries none.
  input.content_crc64 = crc64;
  prepare_put(input, content_length, std::move(write_options), std::move(meta),
              std::move(rate_limiter));
  // The copy lives in the coroutine frame, so this call goes on with the same client during the
  // await, whatever happens to the member meanwhile. The input is a named local for a similar
  // reason: it outlasts the awaited operation even if that refers to it.
  auto client = wclient_;
  auto operation = kiv::put_object_from_buffer(client, input);
  auto output = co_await std::move(operation);
  co_return put_result(std::move(output));
}

// The stream is handed over unread, so its size cannot be learned here and the caller must supply
// content_length.
UniTask<UniPutObjectOutput> OrvaneKivClient::put_object_from_stream(
    std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  auto input = orv_kiv_sdk::PutObjectInput::make(std::move(bucket), std::move(key));
  input.set_content(std::move(content));
  prepare_put(input, content_length, std::move(write_options), std::move(meta),
              std::move(rate_limiter));
  auto client = wclient_;
  auto operation = kiv::put_object(client, input);
  auto output = co_await std::move(operation);
  co_return put_result(std::move(output));
}

// Passes the path and the length on without opening the file itself, so a missing or unreadable
// file can show up no earlier than in the awaited operation.
UniTask<UniPutObjectOutput> OrvaneKivClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteOptions write_options,
    std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  auto input = orv_kiv_sdk::PutObjectFromFileInput::make(std::move(bucket), std::move(key));
  input.file_path = std::move(file_path);
  if (content_md5) input.content_md5 = std::move(*content_md5);
  prepare_put(input, content_length, std::move(write_options), std::move(meta),
              std::move(rate_limiter));
  auto client = wclient_;
  auto operation = kiv::put_object_from_file(client, input);
  auto output = co_await std::move(operation);
  co_return put_result(std::move(output));
}

UniTask<UniAppendObjectOutput> OrvaneKivClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
    WriteOptions write_options, OptionalRateLimiter rate_limiter) {
  // Refused before an input is built, so nothing is sent. prepare_append does not look at sse, so
  // without this check the request for encryption would be dropped silently.
  if (write_options.sse)
    co_return std::unexpected(
        unsupported("append_object_from_file::sse is not supported for kiv client"));
  auto input = orv_kiv_sdk::AppendObjectFromFileInput::make(std::move(bucket), std::move(key));
  input.file_path = std::move(file_path);
  prepare_append(input, content_length, offset, pre_hash_crc64, std::move(write_options),
                 std::move(rate_limiter));
  auto client = wclient_;
  auto operation = kiv::append_object_from_file(client, input);
  auto output = co_await std::move(operation);
  co_return append_result(std::move(output));
}

// To continue an object, a caller can pass the next_append_offset and crc64 of the previous append
// as offset and pre_hash_crc64. Both are optional and are checked separately, so one may be given
// without the other.
UniTask<UniAppendObjectOutput> OrvaneKivClient::append_object_from_buffer(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
    WriteOptions write_options, OptionalRateLimiter rate_limiter) {
  // The same refusal as for files, made here rather than in prepare_append so that the message can
  // name the method that was called.
  if (write_options.sse)
    co_return std::unexpected(
        unsupported("append_object_from_buffer::sse is not supported for kiv client"));
  auto input = orv_kiv_sdk::AppendObjectFromBufferInput::make(std::move(bucket), std::move(key));
  input.set_content(chunks_or_empty(std::move(content)));
  prepare_append(input, content_length, offset, pre_hash_crc64, std::move(write_options),
                 std::move(rate_limiter));
  auto client = wclient_;
  auto operation = kiv::append_object_from_buffer(client, input);
  auto output = co_await std::move(operation);
  co_return append_result(std::move(output));
}

}  // namespace kivnativeclient_core
