/*
 * Turns a part upload from a file range into a PUT request. The shared part fields are checked and
 * applied first, then the offset, and the file is opened last, so a bad field fails without
 * touching the disk.
 */
#include "orv_kiv_sdk/asynchronous/multipart/part_file_input.h"

namespace orv_kiv_sdk {

namespace asio = boost::asio;

KivResult<InputDescription> UploadPartFromFileInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

asio::awaitable<KivResult<FileRequest>> UploadPartFromFileInput::trans(
    platform::async::Runtime& runtime, const config::ClientConfig&) const {
  auto parts = trans_parts();
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  FileRequest request = internal::start_request<asynchronous::file::FileBody>(
      kOperation, HttpMethod::Put, bucket, key);
  apply_parts(request, std::move(*parts));
  // Drops any length the shared fields brought, so that only the part size or the opened range can
  // declare one.
  request.header.erase("Content-Length");
  if (offset < 0)
    co_return std::unexpected(KivError::client_error("invalid offset for upload part"));
  if (part_size >= 0) request.header.insert_or_assign("Content-Length", std::to_string(part_size));
  if (file_path.empty()) co_return request;
  auto opening = asynchronous::file::open_file_range(runtime, file_path, offset, part_size);
  auto body = co_await std::move(opening);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // For example, offset 4 in a ten-byte file declares 6.
  if (part_size < 0 && body->length)
    request.header.insert_or_assign("Content-Length", std::to_string(*body->length));
  request.body = std::move(*body);
  co_return request;
}

}  // namespace orv_kiv_sdk
