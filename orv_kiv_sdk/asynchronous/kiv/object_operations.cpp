/*
 * Ties each object operation to the shared request loop through an output reader, a function the
 * loop calls with the request, the response, the request info and the user metadata. The templates
 * at the top adapt parsers of differing shapes to that one signature, and the constants name the
 * instantiations the operations pass on. Most operations just return the loop's awaitable. Two are
 * coroutines of their own: the file status first looks up the bucket type and then picks one of
 * two requests, and the pre-signed URL waits only for credentials and then signs locally.
 */
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_outputs.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using asynchronous::internal::UserMeta;

// Output readers in the shape the response handler calls them.

// A reader of the headers alone: `Parse(response, info)`.
template <class Output, auto Parse>
asio::awaitable<KivResult<Output>> from_headers(DocumentRequest&, http::Response response,
                                                RequestInfo info, UserMeta) {
  // The response is only lent to the parser and is destroyed together with this coroutine, so a
  // body it may carry is not collected here. Use this only for answers whose headers say
  // everything.
  co_return Parse(response, std::move(info));
}

// A reader that collects the body: `Parse(response, info)` is awaitable.
template <class Output, auto Parse>
asio::awaitable<KivResult<Output>> from_body(DocumentRequest&, http::Response response,
                                             RequestInfo info, UserMeta) {
  // Response and info are parameters of this coroutine and so live in its frame until the await is
  // over, while the parser is still collecting the body.
  auto read = Parse(std::move(response), std::move(info));
  co_return co_await std::move(read);
}

// The uploads compare the CRC-64 the send step recorded for this request.
template <class Request>
asio::awaitable<KivResult<PutObjectOutput>> read_put(Request& request, http::Response response,
                                                     RequestInfo info, UserMeta) {
  // The request arrives by reference after it has been sent, which is why the CRC-64 recorded on
  // the way out can be read from it here. Being a template over the request type, the reader
  // serves both the stream and the buffer put.
  auto read = object::parse_put_object(object::sent(request), std::move(response), std::move(info));
  co_return co_await std::move(read);
}

asio::awaitable<KivResult<HeadObjectOutput>> read_head(DocumentRequest&, http::Response response,
                                                       RequestInfo info, UserMeta meta) {
  // The metadata reaches the reader as a separate argument and is handed on beside the headers.
  // The other readers, apart from the one for get, leave that argument unnamed and ignore it.
  co_return orv_kiv_sdk::object::parse_object_headers(response.headers, std::move(info),
                                                      std::move(meta));
}

asio::awaitable<KivResult<GetObjectOutput>> read_get(DocumentRequest& request,
                                                     http::Response response, RequestInfo info,
                                                     UserMeta meta) {
  // The response is moved into the output together with its unread body, so nothing is awaited
  // here and the caller decides when to read the content.
  co_return object::parse_get_object(request, std::move(response), std::move(info),
                                     std::move(meta));
}

// Gives an answer without fields of its own the shape from_headers expects. Rename and set-meta
// share it, since the request info is all they report.
InfoOnlyOutput info_only(const http::Response&, RequestInfo info) {
  return InfoOnlyOutput{std::move(info)};
}

// Function pointers fixed at compile time, so they can be given to run_operation as template
// arguments. A parser goes through from_body if it has to await the body and through from_headers
// if it returns its output directly.
constexpr auto read_file_status = &from_body<GetFileStatusOutput, &object::parse_get_file_status>;
constexpr auto read_copy = &from_body<CopyObjectOutput, &object::parse_copy_object>;
constexpr auto read_delete_multi =
    &from_body<DeleteMultiObjectsOutput, &object::parse_delete_multi_objects>;
constexpr auto read_list_objects =
    &from_body<ListObjectsType2Output, &object::parse_list_objects_type2>;
constexpr auto read_list_versions =
    &from_body<ListObjectVersionsOutput, &object::parse_list_object_versions>;
constexpr auto read_tagging = &from_body<GetObjectTaggingOutput, &object::parse_get_object_tagging>;
constexpr auto read_info_only = &from_headers<InfoOnlyOutput, &info_only>;
constexpr auto read_delete = &from_headers<DeleteObjectOutput, &object::parse_delete_object>;
constexpr auto read_version_id = &from_headers<VersionIdOutput, &object::parse_version_id>;
constexpr auto read_symlink = &from_headers<GetSymlinkOutput, &object::parse_get_symlink>;

// The file status of a hierarchical-namespace bucket, built from a HEAD.
GetFileStatusOutput file_status_from_head(HeadObjectOutput head, std::string key) {
  // The head output is taken by value so that its strings can be moved out. The key comes from the
  // caller, and fields not assigned here keep their defaults.
  GetFileStatusOutput out;
  out.request_info = std::move(head.request_info);
  out.key = std::move(key);
  out.size = head.content_length;
  out.etag = std::move(head.etag);
  out.type = std::move(head.object_type);
  // The status carries the checksum as text, so the number is written in decimal: a value of 0
  // becomes "0", not an empty string.
  out.crc64 = fmt::format("{}", head.hash_crc64ecma);
  out.last_modified_time = head.last_modified;
  return out;
}

}  // namespace

Operation<HeadObjectOutput> head_object(std::shared_ptr<PublicKivClient> client,
                                        HeadObjectInput& input) {
  return run_operation<HeadObjectOutput, DocumentRequest, &read_head>(std::move(client), input);
}

Operation<GetObjectOutput> get_object(std::shared_ptr<PublicKivClient> client,
                                      GetObjectInput& input) {
  return run_operation<GetObjectOutput, DocumentRequest, &read_get>(std::move(client), input);
}

// Finds the bucket type first and then sends the request that suits it. As a coroutine it uses
// `input` again after suspending, so the caller must keep the input alive until the result is
// there. An error of the bucket lookup or of the head request is returned as it is.
Operation<GetFileStatusOutput> get_file_status(std::shared_ptr<PublicKivClient> client,
                                               GetFileStatusInput& input) {
  HeadBucketInput bucket_input;
  bucket_input.bucket = input.bucket;
  // The host and date set for this call are carried over to the bucket lookup, and further down to
  // the head request, so that every request made on its behalf uses them.
  bucket_input.request_host = input.request_host;
  bucket_input.request_date = input.request_date;
  // The client is copied here, not moved, because one of the two branches below still needs it.
  auto lookup = cached_head_bucket(client, bucket_input);
  auto bucket_info = co_await std::move(lookup);
  if (!bucket_info) co_return std::unexpected(std::move(bucket_info.error()));
  // Any type other than hierarchical-namespace takes this branch, and its answer is parsed from
  // the response body. The object's own input is used unchanged.
  if (bucket_info->bucket_type != BucketType::Hns) {
    auto loop =
        run_operation<GetFileStatusOutput, DocumentRequest, read_file_status>(client, input);
    co_return co_await std::move(loop);
  }
  // This input is a local that head_object receives by reference. It stays valid because the call
  // is awaited inside this coroutine; returning the awaitable instead would leave it with a
  // dangling reference.
  HeadObjectInput head_input = HeadObjectInput::make(input.bucket, input.key);
  head_input.request_host = input.request_host;
  head_input.request_date = input.request_date;
  auto head = head_object(client, head_input);
  auto answer = co_await std::move(head);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return file_status_from_head(std::move(*answer), input.key);
}

Operation<PutObjectOutput> put_object(std::shared_ptr<PublicKivClient> client,
                                      PutObjectInput& input) {
  // The request type is named twice and must agree: the loop builds a StreamRequest, and the
  // reader has to be instantiated for the same type to find the checksum recorded in it.
  return run_operation<PutObjectOutput, StreamRequest, &read_put<StreamRequest>>(std::move(client),
                                                                                 input);
}

Operation<PutObjectOutput> put_object_from_buffer(std::shared_ptr<PublicKivClient> client,
                                                  PutObjectFromBufferInput& input) {
  return run_operation<PutObjectOutput, ChunksRequest, &read_put<ChunksRequest>>(std::move(client),
                                                                                 input);
}

Operation<CopyObjectOutput> copy_object(std::shared_ptr<PublicKivClient> client,
                                        CopyObjectInput& input) {
  return run_operation<CopyObjectOutput, DocumentRequest, read_copy>(std::move(client), input);
}

Operation<RenameObjectOutput> rename_object(std::shared_ptr<PublicKivClient> client,
                                            RenameObjectInput& input) {
  return run_operation<RenameObjectOutput, DocumentRequest, read_info_only>(std::move(client),
                                                                            input);
}

Operation<DeleteObjectOutput> delete_object(std::shared_ptr<PublicKivClient> client,
                                            DeleteObjectInput& input) {
  return run_operation<DeleteObjectOutput, DocumentRequest, read_delete>(std::move(client), input);
}

Operation<DeleteMultiObjectsOutput> delete_multi_objects(std::shared_ptr<PublicKivClient> client,
                                                         DeleteMultiObjectsInput& input) {
  return run_operation<DeleteMultiObjectsOutput, DocumentRequest, read_delete_multi>(
      std::move(client), input);
}

Operation<ListObjectsType2Output> list_objects_type2(std::shared_ptr<PublicKivClient> client,
                                                     ListObjectsType2Input& input) {
  return run_operation<ListObjectsType2Output, DocumentRequest, read_list_objects>(
      std::move(client), input);
}

Operation<ListObjectVersionsOutput> list_object_versions(std::shared_ptr<PublicKivClient> client,
                                                         ListObjectVersionsInput& input) {
  return run_operation<ListObjectVersionsOutput, DocumentRequest, read_list_versions>(
      std::move(client), input);
}

Operation<SetObjectMetaOutput> set_object_meta(std::shared_ptr<PublicKivClient> client,
                                               SetObjectMetaInput& input) {
  return run_operation<SetObjectMetaOutput, DocumentRequest, read_info_only>(std::move(client),
                                                                             input);
}

Operation<PutObjectTaggingOutput> put_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                     PutObjectTaggingInput& input) {
  // This reader takes the version id from the headers without collecting a body. Deleting tags and
  // putting a symbolic link use it too.
  return run_operation<PutObjectTaggingOutput, DocumentRequest, read_version_id>(std::move(client),
                                                                                 input);
}

Operation<GetObjectTaggingOutput> get_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                     GetObjectTaggingInput& input) {
  return run_operation<GetObjectTaggingOutput, DocumentRequest, read_tagging>(std::move(client),
                                                                              input);
}

Operation<DeleteObjectTaggingOutput> delete_object_tagging(std::shared_ptr<PublicKivClient> client,
                                                           DeleteObjectTaggingInput& input) {
  return run_operation<DeleteObjectTaggingOutput, DocumentRequest, read_version_id>(
      std::move(client), input);
}

Operation<PutSymlinkOutput> put_symlink(std::shared_ptr<PublicKivClient> client,
                                        PutSymlinkInput& input) {
  return run_operation<PutSymlinkOutput, DocumentRequest, read_version_id>(std::move(client),
                                                                           input);
}

Operation<GetSymlinkOutput> get_symlink(std::shared_ptr<PublicKivClient> client,
                                        GetSymlinkInput& input) {
  return run_operation<GetSymlinkOutput, DocumentRequest, read_symlink>(std::move(client), input);
}

Operation<PreSignedUrlOutput> pre_signed_url(std::shared_ptr<PublicKivClient> client,
                                             PreSignedUrlInput& input) {
  // Loading may suspend, and a failure ends the call before anything is signed. The client
  // parameter lives in the coroutine frame, so the object passed by reference here outlasts the
  // wait.
  auto load = load_credentials(*client);
  auto credentials = co_await std::move(load);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // The configuration is taken after the credentials have arrived and is held in a local, so it
  // stays valid while the URL is being signed.
  const auto config = client->snapshot();
  // The first dereference opens the result, the second the pointer inside it. The reference is
  // valid only as long as `credentials` lives, which covers the signing below.
  const Credentials& keys = **credentials;
  co_return auth::pre_signed_url(
      *config, auth::SigningCredentials{keys.access_key, keys.secret_key, keys.security_token},
      input);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
