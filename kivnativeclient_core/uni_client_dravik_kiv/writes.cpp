// The whole-object uploads (from buffers, a stream or a local file) and the
// appends (from buffers or a local file).
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using namespace uni_client_dravik_kiv;

namespace {

// Refusals first, then the key and the canned ACL; no client is made before.
template <class Input>
KivResult<void> prepare(std::string_view operation, Input& input, std::string key,
                        const WriteOptions& options) {
  // An option refusal wins over an ACL error because it is checked first. The operation name is
  // passed along so that the check knows which upload it judges.
  if (auto checked = check_write_options(operation, options); !checked) return checked;
  input.key = std::move(key);
  // The ACL's result becomes the result of prepare, so an error there also stops the upload before
  // a client is looked up. The input may be partly filled by then; callers drop it.
  return apply_canned_acl(input.headers, options.canned_acl);
}

// Works on the base shared by the buffer, stream and file inputs, so a write field added here
// reaches all three puts. The content itself is set by each caller, because its form differs.
void fill_put(kiv_sdk::PutObjectCommon& input, std::int64_t content_length, WriteOptions options,
              std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  input.content_length = content_length;
  apply_write_fields(input, std::move(options), std::move(meta));
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
}

// Of the write options only content_type and if_match are copied here; the canned ACL was already
// applied by prepare. An option added for appends needs its own line here, since
// apply_write_fields isn't used.
void fill_append(kiv_sdk::AppendObjectInput& input, std::int64_t content_length,
                 std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
                 WriteOptions options, OptionalRateLimiter rate_limiter) {
  input.content_length = content_length;
  // An offset beyond the signed range turns negative and is refused by the SDK.
  if (offset) input.offset = static_cast<std::int64_t>(*offset);
  // The checksum of the content already in place is optional; when absent, the input's default
  // stands.
  if (pre_hash_crc64) input.pre_hash_crc64 = *pre_hash_crc64;
  if (options.content_type) input.content_type = std::move(*options.content_type);
  if (options.if_match) input.if_match = std::move(*options.if_match);
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
}

// The CRC32C is parsed from the response headers and can fail. That error arrives after the SDK
// reported a successful put, so a caller can't conclude from it that nothing was written.
KivResult<UniPutObjectOutput> put_output_of(kiv_sdk::PutObjectOutput output) {
  auto crc32c = crc32c_of(output.request_info.header);
  if (!crc32c) return std::unexpected(std::move(crc32c.error()));
  // Only the etag is moved out of output, so request_info is still whole when it is converted in
  // the last field.
  return UniPutObjectOutput{.etag = std::move(output.etag),
                            .crc64 = output.hash_crc64ecma,
                            .crc32c = *crc32c,
                            .request_info = request_info_of(output.request_info)};
}

// As with puts, a checksum header that can't be read turns a completed append into an error. A
// blind repeat at the same offset is then not the same request as the first.
KivResult<UniAppendObjectOutput> append_output_of(kiv_sdk::AppendObjectOutput output) {
  auto crc32c = crc32c_of(output.request_info.header);
  if (!crc32c) return std::unexpected(std::move(crc32c.error()));
  // The SDK's signed offset is turned back into the unsigned form that the append methods take, so
  // it can be passed straight in as the next offset.
  return UniAppendObjectOutput{
      .next_append_offset = static_cast<std::uint64_t>(output.next_append_offset),
      .crc64 = output.hash_crc64ecma,
      .crc32c = *crc32c,
      .request_info = request_info_of(output.request_info)};
}

}  // namespace

// The caller may supply a CRC64 of the content, which is handed to the SDK as given, including
// when it is absent.
UniTask<UniPutObjectOutput> DravikKivClient::put_object_from_buffer_with_crc64(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> crc64, WriteOptions write_options, std::optional<ObjectMeta> meta,
    OptionalRateLimiter rate_limiter) {
  kiv_sdk::PutObjectFromBufferInput input;
  // Refusals name "put_object_from_buffer", not this method's longer name. write_options is only
  // read here; it is moved later, in fill_put, so the two calls must keep this order.
  if (auto ok = prepare("put_object_from_buffer", input, std::move(key), write_options); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // The bucket selects the SDK client and is not stored in the input.
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  input.chunks = std::move(content);
  input.content_crc64 = crc64;
  fill_put(input, content_length, std::move(write_options), std::move(meta),
           std::move(rate_limiter));
  // The input is a local of the coroutine, so it stays alive while the SDK call is suspended.
  auto output = co_await (*client)->put_object_from_buffer(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return put_output_of(std::move(*output));
}

UniTask<UniPutObjectOutput> DravikKivClient::put_object_from_stream(
    std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  kiv_sdk::PutObjectInput input;
  if (auto ok = prepare("put_object_from_stream", input, std::move(key), write_options); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A null stream leaves the input without content, while content_length is still passed on as
  // given.
  if (content) input.set_content(std::move(content));
  fill_put(input, content_length, std::move(write_options), std::move(meta),
           std::move(rate_limiter));
  auto output = co_await (*client)->put_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The output is moved as a whole into the converter, which may still answer with an error.
  co_return put_output_of(std::move(*output));
}

UniTask<UniPutObjectOutput> DravikKivClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteOptions write_options,
    std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  kiv_sdk::PutObjectFromFileInput input;
  if (auto ok = prepare("put_object_from_file", input, std::move(key), write_options); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Only the path is handed over; this method neither opens the file nor compares its size with
  // content_length.
  input.file_path = std::move(file_path);
  // Of the three puts only this one accepts an MD5 from the caller, so it is set here and not in
  // fill_put.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  fill_put(input, content_length, std::move(write_options), std::move(meta),
           std::move(rate_limiter));
  auto output = co_await (*client)->put_object_from_file(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return put_output_of(std::move(*output));
}

// Differs from the buffer append only in its content source; offset, checksum and options take the
// same route through fill_append.
UniTask<UniAppendObjectOutput> DravikKivClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
    WriteOptions write_options, OptionalRateLimiter rate_limiter) {
  kiv_sdk::AppendObjectFromFileInput input;
  // Options are judged under the append's own name, so the rules can differ from those of the file
  // put.
  if (auto ok = prepare("append_object_from_file", input, std::move(key), write_options); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  input.file_path = std::move(file_path);
  // There is no metadata argument, in contrast to fill_put.
  fill_append(input, content_length, offset, pre_hash_crc64, std::move(write_options),
              std::move(rate_limiter));
  auto output = co_await (*client)->append_object_from_file(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return append_output_of(std::move(*output));
}

UniTask<UniAppendObjectOutput> DravikKivClient::append_object_from_buffer(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
    WriteOptions write_options, OptionalRateLimiter rate_limiter) {
  kiv_sdk::AppendObjectFromBufferInput input;
  if (auto ok = prepare("append_object_from_buffer", input, std::move(key), write_options); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The chunks are moved in only once a client exists, so a refused append does no work on them.
  input.chunks = std::move(content);
  fill_append(input, content_length, offset, pre_hash_crc64, std::move(write_options),
              std::move(rate_limiter));
  auto output = co_await (*client)->append_object_from_buffer(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The result carries the next offset, which a caller appending in sequence needs for its
  // following call.
  co_return append_output_of(std::move(*output));
}

}  // namespace kivnativeclient_core
