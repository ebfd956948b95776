/*
 * Appends to and modifies objects, with the content coming from memory or from a file. In a bucket
 * without a hierarchical namespace an append is sent as it is. In one with it, append_object first
 * checks the offset with a HEAD request and then sends either a put, when the object is missing,
 * or a modify tied to the etag it saw; both answers come back in the form of an append answer.
 * That path is written once as a template, and the overloads of send_append, send_put, send_modify
 * and give_body supply what differs between buffer and file.
 */
#include "orv_kiv_sdk/asynchronous/kiv/append_operations.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"
#include "orv_kiv_sdk/asynchronous/kiv/file_operation_runner.h"
#include "orv_kiv_sdk/asynchronous/kiv/file_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;
namespace http = platform::http;
using asynchronous::internal::UserMeta;

namespace {

// These two names are passed to read_offset_write as template reference arguments, which requires
// objects with static storage rather than plain literals.
constexpr std::string_view kNextAppend = "x-kiv-next-append-offset";
constexpr std::string_view kNextModify = "x-kiv-next-modify-offset";
// check_append_offset takes a 404 as a missing object only together with this code.
constexpr std::string_view kObjectMissingEc = "0017-00000003";

// An append or modify answer; `NextOffset` names the header of the next offset.
template <class Body, const std::string_view& NextOffset>
asio::awaitable<KivResult<OffsetWriteOutput>> read_offset_write(HttpRequest<Body>& request,
                                                                http::Response response,
                                                                RequestInfo info, UserMeta) {
  // The header name is a template argument, so each instance has the plain signature that the
  // operation runners take as a function pointer. The user metadata is part of that signature but
  // not used here.
  co_return object::parse_offset_write(object::sent(request), response, std::move(info),
                                       NextOffset);
}

// A derived input takes only the host override and the signing time of the
// caller's options, never its extra headers or query.
template <class Input>
void copy_host_and_date(Input& derived, const GenericOptions& caller) {
  derived.request_host = caller.request_host;
  derived.request_date = caller.request_date;
}

// The one listener the caller's append would report to.
TransferListener listener_of(const AppendObjectBasicInput& input) {
  // When both listeners are set, only data_transfer_listener is chosen.
  return input.data_transfer_listener ? input.data_transfer_listener
                                      : input.async_data_transfer_listener;
}

// Turns the append into a modify at the same offset. The etag becomes the If-Match condition, so a
// modify that follows a HEAD applies only to the object version that HEAD saw. The body is not set
// here; give_body adds it.
template <class Modify>
Modify modify_input_for(const AppendObjectBasicInput& input, std::string etag) {
  Modify modify = Modify::make(input.bucket, input.key);
  copy_host_and_date(modify, input);
  modify.pre_hash_crc64 = input.pre_hash_crc64;
  modify.if_match = std::move(etag);
  modify.offset = input.offset;
  modify.content_length = input.content_length;
  modify.notification_custom_parameters = input.notification_custom_parameters;
  modify.traffic_limit = input.traffic_limit;
  modify.async_data_transfer_listener = listener_of(input);
  return modify;
}

// Builds the put for a missing object, again without its body. Unlike the modify, which gets one
// chosen listener, the put keeps both listeners in their own fields.
template <class Put>
Put put_input_for(const AppendObjectBasicInput& input) {
  Put put;
  // Only the base part is assigned, and as a whole, so the fields set below must come after it or
  // they could be overwritten.
  static_cast<PutObjectBasicInput&>(put) = file::to_stream_input(input);
  copy_host_and_date(put, input);
  put.data_transfer_listener = input.data_transfer_listener;
  put.async_data_transfer_listener = input.async_data_transfer_listener;
  return put;
}

// A put that created the object answers as the append would have: the next
// append goes where the content ends.
AppendObjectOutput from_put(PutObjectOutput put, std::int64_t content_length) {
  // An append of 10 bytes that created the object reports next_offset 10. The length is not
  // negative here, because check_append_offset reports a missing object only for a known length.
  return AppendObjectOutput{.request_info = std::move(put.request_info),
                            .hash_crc64ecma = put.hash_crc64ecma,
                            .next_offset = content_length};
}

// Whether the bucket has a hierarchical namespace; the cached answer serves.
asio::awaitable<KivResult<bool>> is_hns_bucket(std::shared_ptr<PublicKivClient> client,
                                               const AppendObjectBasicInput& input) {
  // The HEAD input lives in this coroutine's frame, so it is still there while the lookup is
  // awaited.
  HeadBucketInput head;
  head.bucket = input.bucket;
  copy_host_and_date(head, input);
  auto lookup = cached_head_bucket(std::move(client), head);
  auto info = co_await std::move(lookup);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return info->bucket_type == BucketType::Hns;
}

}  // namespace

// Decides whether an append at the start of an object can go ahead, and returns the etag to modify
// against or the fact that the object is absent. The bucket and key are views, so their strings
// must outlive the await.
asio::awaitable<KivResult<AppendOffsetCheck>> check_append_offset(
    std::shared_ptr<PublicKivClient> client, std::string_view bucket, std::string_view key,
    std::int64_t offset, std::int64_t content_length, GenericOptions options) {
  // For an offset above 0 or an unknown content length the server is not asked, and the returned
  // check carries no etag.
  if (offset > 0 || content_length < 0) co_return AppendOffsetCheck{};
  HeadObjectInput head = HeadObjectInput::make(std::string(bucket), std::string(key));
  copy_host_and_date(head, options);
  auto request = head_object(std::move(client), head);
  auto output = co_await std::move(request);
  if (!output) {
    const KivServerError* server = output.error().server();
    // Both the status and the code must match. Any other failure, including a 404 with a different
    // code, is returned as an error and is not taken as leave to create the object.
    if (server != nullptr && server->status_code == 404 && server->ec == kObjectMissingEc) {
      co_return AppendOffsetCheck{.etag = {}, .absent = true};
    }
    co_return std::unexpected(std::move(output.error()));
  }
  // The offset is 0 or below here, so an object that already has content cannot match it: with 5
  // bytes stored and offset 0 the error says expected 5, actual 0. An existing empty object
  // passes, with its etag.
  if (output->content_length > 0) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("invalid offset,  expected {}, actual {}", output->content_length, offset)));
  }
  co_return AppendOffsetCheck{.etag = std::move(output->etag), .absent = false};
}

// The awaitable works on the caller's input by reference, so the input must stay alive until the
// await ends; the same holds for the file form below.
asio::awaitable<KivResult<ModifyObjectOutput>> modify_object_from_buffer(
    std::shared_ptr<PublicKivClient> client, ModifyObjectFromBufferInput& input) {
  return run_operation<ModifyObjectOutput, ChunksRequest,
                       &read_offset_write<ChunkList, kNextModify>>(std::move(client), input);
}

asio::awaitable<KivResult<ModifyObjectOutput>> modify_object_from_file(
    std::shared_ptr<PublicKivClient> client, ModifyObjectFromFileInput& input) {
  return run_file_operation<ModifyObjectOutput, &read_offset_write<file::FileBody, kNextModify>>(
      std::move(client), input);
}

namespace {

// What differs between the buffer and the file form.
asio::awaitable<KivResult<AppendObjectOutput>> send_append(std::shared_ptr<PublicKivClient> client,
                                                           AppendObjectFromBufferInput& input) {
  return run_operation<AppendObjectOutput, ChunksRequest,
                       &read_offset_write<ChunkList, kNextAppend>>(std::move(client), input);
}
asio::awaitable<KivResult<AppendObjectOutput>> send_append(std::shared_ptr<PublicKivClient> client,
                                                           AppendObjectFromFileInput& input) {
  return run_file_operation<AppendObjectOutput, &read_offset_write<file::FileBody, kNextAppend>>(
      std::move(client), input);
}
asio::awaitable<KivResult<PutObjectOutput>> send_put(std::shared_ptr<PublicKivClient> client,
                                                     PutObjectFromBufferInput& input) {
  return put_object_from_buffer(std::move(client), input);
}
asio::awaitable<KivResult<PutObjectOutput>> send_put(std::shared_ptr<PublicKivClient> client,
                                                     PutObjectFromFileInput& input) {
  return put_object_from_file(std::move(client), input);
}
asio::awaitable<KivResult<ModifyObjectOutput>> send_modify(std::shared_ptr<PublicKivClient> client,
                                                           ModifyObjectFromBufferInput& input) {
  return modify_object_from_buffer(std::move(client), input);
}
asio::awaitable<KivResult<ModifyObjectOutput>> send_modify(std::shared_ptr<PublicKivClient> client,
                                                           ModifyObjectFromFileInput& input) {
  return modify_object_from_file(std::move(client), input);
}
// The chunks are shared, not copied: neither side changes them.
template <class Derived>
void give_body(Derived& derived, const AppendObjectFromBufferInput& input) {
  derived.content = input.content;
}
template <class Derived>
void give_body(Derived& derived, const AppendObjectFromFileInput& input) {
  // Only the path is handed on; no file content is read at this point.
  derived.file_path = input.file_path;
}

// Put and Modify are named by the caller to match the kind of Input. Until a branch makes its last
// request, the client pointer is copied into the calls, and only that last call may move it.
template <class Put, class Modify, class Input>
asio::awaitable<KivResult<AppendObjectOutput>> append_object(
    std::shared_ptr<PublicKivClient> client, Input& input) {
  auto lookup = is_hns_bucket(client, input);
  auto hns = co_await std::move(lookup);
  // If the bucket type cannot be found out, the append ends here and no content has been sent.
  if (!hns) co_return std::unexpected(std::move(hns.error()));
  if (!*hns) {
    auto append = send_append(std::move(client), input);
    co_return co_await std::move(append);
  }
  // The input is passed a second time as the options, from which the check takes the host override
  // and the signing time.
  auto checking = check_append_offset(client, input.bucket, input.key, input.offset,
                                      input.content_length, input);
  auto check = co_await std::move(checking);
  if (!check) co_return std::unexpected(std::move(check.error()));
  if (check->absent) {
    // The derived input is a local that the operation borrows, so the put has to be awaited within
    // this block.
    Put put = put_input_for<Put>(input);
    give_body(put, input);
    auto putting = send_put(std::move(client), put);
    auto output = co_await std::move(putting);
    if (!output) co_return std::unexpected(std::move(output.error()));
    co_return from_put(std::move(*output), input.content_length);
  }
  // The etag is moved out of the check, which is not read again after this.
  Modify modify = modify_input_for<Modify>(input, std::move(check->etag));
  give_body(modify, input);
  auto modifying = send_modify(std::move(client), modify);
  co_return co_await std::move(modifying);
}

}  // namespace

// The template arguments keep the body kind the same on each path: an append from memory becomes a
// put or a modify from memory, and the file form below does likewise with files.
asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_buffer(
    std::shared_ptr<PublicKivClient> client, AppendObjectFromBufferInput& input) {
  return append_object<PutObjectFromBufferInput, ModifyObjectFromBufferInput>(std::move(client),
                                                                              input);
}

asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_file(
    std::shared_ptr<PublicKivClient> client, AppendObjectFromFileInput& input) {
  return append_object<PutObjectFromFileInput, ModifyObjectFromFileInput>(std::move(client), input);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
