#include "kiv_sdk/multipart.h"

#include "kiv_sdk/body_source.h"
#include "kiv_sdk/internal.h"

namespace kiv_sdk {
namespace {

KivResult<TranslatedRequest> part_request(std::string_view operation, const std::string& key,
                                          const std::string& upload_id, const std::string& md5,
                                          const StringMap& extra, std::int64_t part_number,
                                          bool camel_id) {
  TranslatedRequest request{.operation = operation, .method = Method::Put, .key = key};
  internal::insert_non_empty(request.headers, "Content-MD5", md5);
  for (const auto& [name, value] : extra) request.headers.insert_or_assign(name, value);
  if (auto r = internal::set_part_params(request.query, upload_id, part_number, camel_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return request;
}

}  // namespace

UploadPartInput UploadPartInput::create(std::string key, std::string upload_id) {
  UploadPartInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  return input;
}

void UploadPartInput::set_body(std::unique_ptr<platform::bytes::ByteStream> stream) {
  body = std::make_shared<std::unique_ptr<platform::bytes::ByteStream>>(std::move(stream));
}

KivResult<TranslatedRequest> UploadPartInput::trans(bool camel_id) {
  auto request = part_request("UploadPart", key, upload_id, content_md5, extra_headers, part_number,
                              camel_id);
  if (!request) return request;
  request->body = std::move(*body);
  if (content_length >= 0) request->headers.insert_or_assign("Content-Length", std::to_string(content_length));
  return request;
}

boost::asio::awaitable<KivResult<TranslatedRequest>> UploadPartFromFileInput::trans_async(
    bool camel_id, std::uint8_t upload_file_flag) {
  auto request = part_request("UploadPartFromFile", key, upload_id, content_md5, extra_headers,
                              part_number, camel_id);
  if (!request) co_return request;
  if (offset < 0) co_return orv_kiv_sdk::fail("invalid offset for upload part");
  if (part_size >= 0) request->headers.insert_or_assign("Content-Length", std::to_string(part_size));
  if (!file_path.empty()) {
    auto opened = FileSource::open(file_path, offset, upload_file_flag);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (part_size >= 0) {
      opened->source->set_expected(static_cast<std::uint64_t>(part_size));
    } else if (opened->file_size) {
      if (*opened->file_size < static_cast<std::uint64_t>(offset)) {
        co_return orv_kiv_sdk::fail("offset exceeds file size");
      }
      const std::uint64_t length = *opened->file_size - static_cast<std::uint64_t>(offset);
      request->headers.insert_or_assign("Content-Length", std::to_string(length));
      opened->source->set_expected(length);
    }
    request->body = std::move(opened->source);
  }
  co_return request;
}

KivError async_translation_unsupported() {
  return KivError::client_error("this input has no asynchronous request translation");
}

}  // namespace kiv_sdk
