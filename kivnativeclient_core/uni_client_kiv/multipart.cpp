// The multipart upload life cycle: create, part uploads from a buffer, a
// stream, a file or a copied range, complete and abort.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/multipart_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

namespace {

// Fills the fields that the three part uploads from a buffer, a stream and a file share. Input can
// be any SDK type with these members that apply_ssec also accepts. The content and its length are
// left unset, so each caller must add them before it starts the operation.
template <class Input>
Input part_input(std::string bucket, std::string key, std::string upload_id,
                 std::int64_t part_number, OptionalRateLimiter rate_limiter,
                 const std::optional<Sse>& sse) {
  Input input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  // The limiter is turned into the SDK's own kind here, so the upload methods hand theirs over as
  // it came.
  input.rate_limiter = kiv_rate_limiter(std::move(rate_limiter));
  apply_ssec(input, sse);
  return input;
}

// Common ending of the uploads that start with part_input. An error is moved on unchanged; on
// success the SDK's hash_crc64ecma becomes crc64. The request info is moved out as well, so the
// output must not be used after this call.
KivResult<UniUploadPartOutput> part_result(KivResult<orv_kiv_sdk::UploadPartOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  return UniUploadPartOutput{.etag = std::move(output->etag),
                             .part_number = output->part_number,
                             .crc64 = output->hash_crc64ecma,
                             .request_info = request_info_of(std::move(output->request_info))};
}

}  // namespace

// Starts an upload. The upload_id in the result is what the part, complete and abort calls take to
// name this upload, so the caller has to keep it until one of the last two is done.
UniTask<UniCreateMultipartUploadOutput> OrvaneKivClient::create_multipart_upload(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  orv_kiv_sdk::CreateMultipartUploadInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  apply_put_options(input, std::move(write_options));
  apply_meta(input, std::move(meta));
  // The local copy of the write client lives in the coroutine frame, as input does. Both are
  // passed on as lvalues and therefore outlast the suspension at co_await.
  auto client = wclient_;
  auto operation = kiv::create_multipart_upload(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return UniCreateMultipartUploadOutput{
      .upload_id = std::move(output->upload_id),
      .request_info = request_info_of(std::move(output->request_info))};
}

// Uploads one part from chunks held in memory. The optional crc64 and the length are passed on as
// the caller gave them; neither is compared with the chunks in this method.
UniTask<UniUploadPartOutput> OrvaneKivClient::upload_part_from_buffer_with_crc64(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  auto input = part_input<orv_kiv_sdk::UploadPartFromBufferInput>(std::move(bucket), std::move(key),
                                                                  std::move(upload_id), part_number,
                                                                  std::move(rate_limiter), sse);
  orv_kiv_sdk::ChunkList chunks;
  // The chunks are moved over in their given order, which must stay: the part's bytes are the
  // chunks joined, so "a" then "bc" has to become "abc".
  for (auto& chunk : chunks_or_empty(std::move(content))) chunks.push_back(std::move(chunk));
  input.content = std::move(chunks);
  input.content_crc64 = crc64;
  input.content_length = content_length;
  auto client = wclient_;
  auto operation = kiv::upload_part_from_buffer(client, input);
  auto output = co_await std::move(operation);
  co_return part_result(std::move(output));
}

// Uploads one part from a stream. The method takes over the stream, so the caller can't read it
// again for a second try and has to supply a new one.
UniTask<UniUploadPartOutput> OrvaneKivClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter rate_limiter,
    std::optional<Sse> sse) {
  auto input = part_input<orv_kiv_sdk::UploadPartInput>(std::move(bucket), std::move(key),
                                                        std::move(upload_id), part_number,
                                                        std::move(rate_limiter), sse);
  // The slot is shared, so a copy of input would refer to the same stream instead of a second one.
  // It is created even when content is null; then the slot exists but holds no stream.
  input.content = std::make_shared<orv_kiv_sdk::StreamSlot>();
  input.content->stream = std::move(content);
  input.content_length = content_length;
  auto client = wclient_;
  auto operation = kiv::upload_part(client, input);
  auto output = co_await std::move(operation);
  co_return part_result(std::move(output));
}

// Uploads one part from a file named by its path. Nothing in this method opens the file or
// compares its size with length; both values go straight to the SDK operation.
UniTask<UniUploadPartOutput> OrvaneKivClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t length, std::optional<std::string> content_md5,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  auto input = part_input<orv_kiv_sdk::UploadPartFromFileInput>(std::move(bucket), std::move(key),
                                                                std::move(upload_id), part_number,
                                                                std::move(rate_limiter), sse);
  input.file_path = std::move(file_path);
  input.part_size = length;
  // Without a digest the field keeps its default, so "not given" remains different from a digest
  // the caller passed.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  auto client = wclient_;
  auto operation = kiv::upload_part_from_file(client, input);
  auto output = co_await std::move(operation);
  co_return part_result(std::move(output));
}

// Makes a part out of an existing object, so no content passes through this client. It builds its
// own input because the source bucket, key, range and condition have no place in part_input.
UniTask<UniUploadPartCopyOutput> OrvaneKivClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse) {
  orv_kiv_sdk::UploadPartCopyInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.src_bucket = std::move(src_bucket);
  input.src_key = std::move(src_key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  // The range is passed on as text without being parsed here. When it is absent the field is left
  // alone, as is the source condition on the next line.
  if (copy_source_range) input.copy_source_range = std::move(*copy_source_range);
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  // Two separate keys are involved: sse belongs to the part being written and src_sse to the
  // object being read. Swapping them would describe the wrong object to the service.
  apply_ssec(input, sse);
  apply_copy_source_ssec(input, src_sse);
  auto client = wclient_;
  auto operation = kiv::upload_part_copy(client, input);
  auto output = co_await std::move(operation);
  // part_result can't be used here, as the copy has its own output type and its result reports no
  // crc64.
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return UniUploadPartCopyOutput{
      .etag = std::move(output->etag),
      .part_number = output->part_number,
      .request_info = request_info_of(std::move(output->request_info))};
}

// Joins the uploaded parts into the object. The list is passed on without a check for gaps,
// duplicates or emptiness, so the caller answers for its content.
UniTask<UniCompleteMultipartUploadOutput> OrvaneKivClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniUploadedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  orv_kiv_sdk::CompleteMultipartUploadInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  // The caller's order is kept: the write stream sorts before it calls.
  input.parts.reserve(parts.size());
  // Only the number and the etag of each part are sent. Parts given as 2, 1 go out as 2, 1.
  for (auto& part : parts) {
    orv_kiv_sdk::UploadedPart entry;
    entry.part_number = part.part_number;
    entry.etag = std::move(part.etag);
    input.parts.push_back(std::move(entry));
  }
  // The overwrite flag is set in both cases, while the etag condition is set only when the caller
  // gave one.
  input.forbid_overwrite = forbid_overwrite;
  if (if_match) input.if_match = std::move(*if_match);
  auto client = wclient_;
  auto operation = kiv::complete_multipart_upload(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The upload is complete even when this header is faulty.
  const auto crc32c = written_crc32c(output->request_info, "CompleteMultipartUpload");
  // The CRC-32C had to be taken from request_info above, because the last initializer here moves
  // that object away. Initializers run in written order, so etag and crc64 are read before it too.
  co_return UniCompleteMultipartUploadOutput{
      .etag = std::move(output->etag),
      .crc32c = crc32c,
      .crc64 = output->hash_crc64ecma,
      .request_info = request_info_of(std::move(output->request_info))};
}

// Gives up an upload by its id. An error goes back to the caller unchanged and nothing is retried
// here; success carries no more than the request info.
UniTask<UniRequestInfo> OrvaneKivClient::abort_multipart_upload(std::string bucket, std::string key,
                                                                std::string upload_id) {
  orv_kiv_sdk::AbortMultipartUploadInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  auto client = wclient_;
  auto operation = kiv::abort_multipart_upload(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

}  // namespace kivnativeclient_core
