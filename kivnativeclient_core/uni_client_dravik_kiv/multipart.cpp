// Multipart uploads: creation, the part uploads (from buffers, a stream or a
// local file), completion, abort and the listing of unfinished uploads.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

namespace {

// Shared last step of the three part uploads. The CRC-64 is taken from the answer's headers and
// not computed from the body here; an error in reading it fails the call although the service has
// already answered the upload.
KivResult<UniUploadPartOutput> part_output_of(kiv_sdk::UploadPartOutput output) {
  auto crc64 = crc64_of(output.request_info.header);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  // Only the etag is moved out of the output, so the request info read last is still whole.
  return UniUploadPartOutput{.etag = std::move(output.etag),
                             .part_number = output.part_number,
                             .crc64 = *crc64,
                             .request_info = request_info_of(output.request_info)};
}

}  // namespace

// The options and the ACL are checked before a client is fetched, so a refused option creates no
// SDK client and sends nothing. Keep that order when adding checks: the adapter's tests look for
// an empty journal and an empty client set after each refusal.
UniTask<UniCreateMultipartUploadOutput> DravikKivClient::create_multipart_upload(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  if (auto checked = check_write_options("create_multipart_upload", write_options); !checked)
    co_return std::unexpected(std::move(checked.error()));
  kiv_sdk::CreateMultipartUploadInput input;
  input.key = std::move(key);
  // The ACL is read before apply_write_fields takes the options over by move. The match is
  // case-sensitive: "public-read" passes, "Public-Read" ends the call here.
  if (auto acl = apply_canned_acl(input.headers, write_options.canned_acl); !acl)
    co_return std::unexpected(std::move(acl.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  apply_write_fields(input, std::move(write_options), std::move(meta));
  auto output = co_await (*client)->create_multipart_upload(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The upload id ties the later part, completion and abort calls to this upload, so a caller has
  // to keep it.
  co_return UniCreateMultipartUploadOutput{.upload_id = std::move(output->upload_id),
                                           .request_info = request_info_of(output->request_info)};
}

// Sends the given chunks as one part. A given CRC-64 is compared with the one in the service's
// answer, so a wrong value fails the call even when the bytes arrived intact.
UniTask<UniUploadPartOutput> DravikKivClient::upload_part_from_buffer_with_crc64(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  // The text names upload_part_from_buffer, without the suffix of this method; the tests compare
  // refusal texts exactly.
  if (sse) co_return std::unexpected(unsupported_option("upload_part_from_buffer", "sse"));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::UploadPartFromBufferInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  input.chunks = std::move(content);
  // Handed on unchanged; the tests pass -1 when they state no length, and the whole of the chunks
  // is then sent.
  input.content_length = content_length;
  input.content_crc64 = crc64;
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
  auto output = co_await (*client)->upload_part_from_buffer(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return part_output_of(std::move(*output));
}

// The stream is handed over and consumed by this call, so a caller needs a new stream for another
// attempt. A stream that ends before content_length is an error: 3 bytes under a length of 5 give
// "premature end, expected 5, actual 3".
UniTask<UniUploadPartOutput> DravikKivClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter rate_limiter,
    std::optional<Sse> sse) {
  if (sse) co_return std::unexpected(unsupported_option("upload_part_from_stream", "sse"));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto input = kiv_sdk::UploadPartInput::create(std::move(key), std::move(upload_id));
  // A null stream leaves the input's body as create made it.
  if (content) input.set_body(std::move(content));
  input.part_number = part_number;
  input.content_length = content_length;
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
  auto output = co_await (*client)->upload_part(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return part_output_of(std::move(*output));
}

// Uploads the first bytes of a local file as one part. The encryption refusal comes before the
// client and the file are touched, so it is reported even for a path that does not exist.
UniTask<UniUploadPartOutput> DravikKivClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t length, std::optional<std::string> content_md5,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  if (sse) co_return std::unexpected(unsupported_option("upload_part_from_file", "sse"));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::UploadPartFromFileInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.file_path = std::move(file_path);
  // The length limits what is read: 6 bytes of a file holding "three|and-more" become the part
  // "three|".
  input.part_size = length;
  input.part_number = part_number;
  // Without a given MD5 the SDK input keeps its default; none is computed here.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
  auto output = co_await (*client)->upload_part_from_file(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return part_output_of(std::move(*output));
}

// Joins the uploaded parts into the object. The checksums and the etag of the result come from the
// answer's headers and describe the whole object, not a part.
UniTask<UniCompleteMultipartUploadOutput> DravikKivClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniUploadedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::CompleteMultipartUploadInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  // Passed on as given: the service judges order, gaps and repeats.
  input.parts.reserve(parts.size());
  // An empty list is not refused here either; the SDK call rejects it with "empty parts for
  // complete multipart upload" before a request goes out.
  for (auto& part : parts)
    input.parts.push_back(
        kiv_sdk::CompletedPart{.etag = std::move(part.etag), .part_number = part.part_number});
  input.forbid_overwrite = forbid_overwrite;
  if (if_match) input.if_match = std::move(*if_match);
  auto output = co_await (*client)->complete_multipart_upload(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A reference into the output, which therefore must not be moved from before the result is
  // built.
  const HeaderMap& headers = output->request_info.header;
  auto crc64 = crc64_of(headers);
  // Reading the headers can fail after the service has accepted the completion, so an error from
  // here does not show that the upload is still open.
  if (!crc64) co_return std::unexpected(std::move(crc64.error()));
  auto crc32c = crc32c_of(headers);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  // A missing etag header gives an empty text and not an error.
  co_return UniCompleteMultipartUploadOutput{.etag = common::header_value_or_empty(headers, "etag"),
                                             .crc32c = *crc32c,
                                             .crc64 = *crc64,
                                             .request_info = request_info_of(output->request_info)};
}

// Aborting the same upload a second time is not treated as success: the service's 404 is passed on
// as the error.
UniTask<UniRequestInfo> DravikKivClient::abort_multipart_upload(std::string bucket, std::string key,
                                                                std::string upload_id) {
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::AbortMultipartUploadInput input{.key = std::move(key),
                                           .upload_id = std::move(upload_id)};
  auto output = co_await (*client)->abort_multipart_upload(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(output->request_info);
}

// Uses the read client, while the other methods here go through the write client. One call gives
// one page; the key marker and the upload id marker go back together to fetch the next.
UniTask<UniListMultipartUploadsOutput> DravikKivClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) {
  auto client = co_await sdk_client(*rclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::ListMultipartUploadsInput input;
  input.prefix = std::move(prefix);
  input.key_marker = std::move(key_marker);
  input.upload_id_marker = std::move(upload_id_marker);
  // Zero is a real value and is sent as max-uploads=0, not taken as "no limit given".
  input.max_uploads = max_uploads;
  auto output = co_await (*client)->list_multipart_uploads(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniListMultipartUploadsOutput result;
  result.uploads.reserve(output->upload.size());
  // Just the key and the upload id of each entry are kept, in the order of the answer.
  for (auto& upload : output->upload)
    result.uploads.push_back(
        UniListedUpload{.key = std::move(upload.key), .upload_id = std::move(upload.upload_id)});
  result.next_key_marker = std::move(output->next_key_marker);
  result.next_upload_id_marker = std::move(output->next_upload_id_marker);
  result.is_truncated = output->is_truncated;
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

}  // namespace kivnativeclient_core
