// The multipart-upload operations of the public-cloud client: create, the
// part uploads in their stream, buffer, file and copy forms, complete, abort
// and the listing of unfinished uploads.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/multipart/multipart_outputs.h"
#include "orv_kiv_sdk/asynchronous/multipart/part_file_input.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/multipart/lifecycle_inputs.h"
#include "orv_kiv_sdk/multipart/part_inputs.h"

namespace orv_kiv_sdk::asynchronous::kiv {

boost::asio::awaitable<KivResult<CreateMultipartUploadOutput>> create_multipart_upload(
    std::shared_ptr<PublicKivClient> client, CreateMultipartUploadInput& input);

// The stream is taken out of the input and sent once: never retried.
boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part(
    std::shared_ptr<PublicKivClient> client, UploadPartInput& input);

// Every attempt sends the whole buffer again; the input's chunks are shared.
boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_buffer(
    std::shared_ptr<PublicKivClient> client, UploadPartFromBufferInput& input);

// Every attempt opens the file again.
boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_file(
    std::shared_ptr<PublicKivClient> client, UploadPartFromFileInput& input);

boost::asio::awaitable<KivResult<UploadPartCopyOutput>> upload_part_copy(
    std::shared_ptr<PublicKivClient> client, UploadPartCopyInput& input);

boost::asio::awaitable<KivResult<CompleteMultipartUploadOutput>> complete_multipart_upload(
    std::shared_ptr<PublicKivClient> client, CompleteMultipartUploadInput& input);

boost::asio::awaitable<KivResult<AbortMultipartUploadOutput>> abort_multipart_upload(
    std::shared_ptr<PublicKivClient> client, AbortMultipartUploadInput& input);

boost::asio::awaitable<KivResult<ListMultipartUploadsOutput>> list_multipart_uploads(
    std::shared_ptr<PublicKivClient> client, ListMultipartUploadsInput& input);

}  // namespace orv_kiv_sdk::asynchronous::kiv
