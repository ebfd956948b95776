/*
 * Binds each multipart-upload call to the shared request loop by naming the output type, the kind
 * of request and the reader that turns the answer into that output. The functions are not
 * coroutines themselves: each returns the runner's awaitable, so the client handle is moved on and
 * the input is passed by reference. The caller therefore keeps the input alive until the awaitable
 * has finished.
 */
#include "orv_kiv_sdk/asynchronous/kiv/multipart_operations.h"

#include "orv_kiv_sdk/asynchronous/kiv/file_operation_runner.h"
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;
namespace mp = asynchronous::multipart;

asio::awaitable<KivResult<CreateMultipartUploadOutput>> create_multipart_upload(
    std::shared_ptr<PublicKivClient> client, CreateMultipartUploadInput& input) {
  return run_operation<CreateMultipartUploadOutput, DocumentRequest,
                       &mp::create_multipart_upload_output>(std::move(client), input);
}

asio::awaitable<KivResult<UploadPartOutput>> upload_part(std::shared_ptr<PublicKivClient> client,
                                                         UploadPartInput& input) {
  // The request kind decides what can be sent twice. A stream can be read only once, so a 503 goes
  // straight back to the caller, whereas the chunk list of the buffer form below can be replayed.
  return run_operation<UploadPartOutput, StreamRequest, &mp::upload_part_output<StreamBody>>(
      std::move(client), input);
}

asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_buffer(
    std::shared_ptr<PublicKivClient> client, UploadPartFromBufferInput& input) {
  return run_operation<UploadPartOutput, ChunksRequest, &mp::upload_part_output<ChunkList>>(
      std::move(client), input);
}

asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_file(
    std::shared_ptr<PublicKivClient> client, UploadPartFromFileInput& input) {
  // The file form has its own runner because its body must be opened again for every attempt. The
  // reader is the same template as for the other part uploads, instantiated for the file body.
  return run_file_operation<UploadPartOutput, &mp::upload_part_output<file::FileBody>>(
      std::move(client), input);
}

asio::awaitable<KivResult<UploadPartCopyOutput>> upload_part_copy(
    std::shared_ptr<PublicKivClient> client, UploadPartCopyInput& input) {
  return run_operation<UploadPartCopyOutput, DocumentRequest, &mp::upload_part_copy_output>(
      std::move(client), input);
}

asio::awaitable<KivResult<CompleteMultipartUploadOutput>> complete_multipart_upload(
    std::shared_ptr<PublicKivClient> client, CompleteMultipartUploadInput& input) {
  return run_operation<CompleteMultipartUploadOutput, DocumentRequest,
                       &mp::complete_multipart_upload_output>(std::move(client), input);
}

asio::awaitable<KivResult<AbortMultipartUploadOutput>> abort_multipart_upload(
    std::shared_ptr<PublicKivClient> client, AbortMultipartUploadInput& input) {
  return run_operation<AbortMultipartUploadOutput, DocumentRequest,
                       &mp::abort_multipart_upload_output>(std::move(client), input);
}

asio::awaitable<KivResult<ListMultipartUploadsOutput>> list_multipart_uploads(
    std::shared_ptr<PublicKivClient> client, ListMultipartUploadsInput& input) {
  return run_operation<ListMultipartUploadsOutput, DocumentRequest,
                       &mp::list_multipart_uploads_output>(std::move(client), input);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
