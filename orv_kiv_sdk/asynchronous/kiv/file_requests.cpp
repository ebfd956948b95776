/*
 * Turns the inputs that name a local file into requests with that file as the body. For put,
 * append and modify the fields are translated first and the file is opened last, so a bad field
 * fails without touching the disk; a part upload uses its input's own translation. The shared
 * coroutine holds the runtime and the input by reference, so both must outlive the awaitable.
 */
#include "orv_kiv_sdk/asynchronous/kiv/file_requests.h"

#include <string>

namespace orv_kiv_sdk::asynchronous::file {

namespace asio = boost::asio;

namespace {

// The request of the input's other fields with the file from its start as the
// body; without a declared length the file's size is declared (when it is
// known: otherwise the body goes chunked).
asio::awaitable<KivResult<FileRequest>> with_file_body(platform::async::Runtime& runtime,
                                                       FileRequest request, std::string path,
                                                       std::int64_t content_length) {
  // An empty path is no error: the request goes on without a body.
  if (path.empty()) co_return std::move(request);
  auto opening = open_file_range(runtime, std::move(path), 0, content_length);
  auto body = co_await std::move(opening);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A negative length means none was declared. A file of 5 bytes then gets the header "5", while a
  // declared 3 is left as the parts set it.
  if (content_length < 0 && body->length) {
    request.header.insert_or_assign("Content-Length", std::to_string(*body->length));
  }
  request.body = std::move(*body);
  co_return std::move(request);
}

template <class Input>
FileRequest file_request(const Input& input, RequestParts parts) {
  // Reads the method before the parts are moved away in the next step.
  auto request = orv_kiv_sdk::internal::start_request<FileBody>(Input::kOperation, parts.method,
                                                                input.bucket, input.key);
  apply_parts(request, std::move(parts));
  return request;
}

// The request of the input's parts with its file from the start.
template <class Input>
asio::awaitable<KivResult<FileRequest>> translated(platform::async::Runtime& runtime,
                                                   const Input& input,
                                                   KivResult<RequestParts> parts) {
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto attach = with_file_body(runtime, file_request(input, std::move(*parts)), input.file_path,
                               input.content_length);
  co_return co_await std::move(attach);
}

}  // namespace

asio::awaitable<KivResult<FileRequest>> from_file_request(platform::async::Runtime& runtime,
                                                          const PutObjectFromFileInput& input,
                                                          const config::ClientConfig& config) {
  // The parts are computed during this call, not when the awaitable is awaited; an error among
  // them is kept and comes out on the await.
  return translated(runtime, input, input.trans_parts(config));
}

asio::awaitable<KivResult<FileRequest>> from_file_request(platform::async::Runtime& runtime,
                                                          const AppendObjectFromFileInput& input,
                                                          const config::ClientConfig& config) {
  return translated(runtime, input, input.trans_parts(config));
}

asio::awaitable<KivResult<FileRequest>> from_file_request(platform::async::Runtime& runtime,
                                                          const ModifyObjectFromFileInput& input,
                                                          const config::ClientConfig&) {
  // Names the base class to get the parts of the modify fields alone; the configuration plays no
  // role here.
  return translated(runtime, input, input.ModifyObjectInput::trans());
}

asio::awaitable<KivResult<FileRequest>> from_file_request(platform::async::Runtime& runtime,
                                                          const UploadPartFromFileInput& input,
                                                          const config::ClientConfig& config) {
  return input.trans(runtime, config);
}

PutObjectBasicInput to_stream_input(const AppendObjectBasicInput& input) {
  PutObjectBasicInput out;
  out.bucket = input.bucket;
  out.key = input.key;
  // Each of these casts copies one shared group of fields from the append input. What a put has
  // besides these groups and the fields named here keeps its default, so the conditions, for
  // example, stay empty.
  static_cast<HttpHeaderFields&>(out) = input;
  static_cast<AclFields&>(out) = input;
  static_cast<StorageClassFields&>(out) = input;
  out.content_length = input.content_length;
  out.meta = input.meta;
  out.traffic_limit = input.traffic_limit;
  out.object_expires = input.object_expires;
  out.notification_custom_parameters = input.notification_custom_parameters;
  return out;
}

}  // namespace orv_kiv_sdk::asynchronous::file
