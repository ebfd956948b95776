// PelClient: the file-space SDK client. It runs each request as attempts with
// back-off: a transport time-out or connection failure, or a body that could
// not be prepared, is tried again whatever the request; a stream body gets one
// attempt, and an answer of any status ends the attempts. It signs or bears a
// token on every attempt, and offers the file, part and space operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_pel_sdk/body.h"
#include "orv_pel_sdk/config.h"
#include "orv_pel_sdk/credential.h"
#include "orv_pel_sdk/error.h"
#include "orv_pel_sdk/file_io.h"
#include "orv_pel_sdk/list_inputs.h"
#include "orv_pel_sdk/records/file_answers.h"
#include "orv_pel_sdk/records/file_listing.h"
#include "orv_pel_sdk/records/space.h"
#include "orv_pel_sdk/records/write_answers.h"
#include "orv_pel_sdk/request_inputs.h"
#include "platform/http/client.h"
#include "platform/sync/shared_cell.h"

namespace orv_pel_sdk {

inline constexpr std::size_t kResponseBodyLimit = 52428800;

// A request path in the two forms it travels in: as the operation built it
// (signed and logged) and percent-encoded segment by segment (sent).
struct RequestPath {
  std::string raw;
  std::string encoded;
};

// "/v1/instances/{}/spaces/{}" plus "/files/{file}{suffix}" when a file is
// given. Refuses "." and ".." segments in the file path and "#" in the
// instance or space, which could change what the request names.
PelResult<RequestPath> space_path(std::string_view instance_id, std::string_view space_id);
PelResult<RequestPath> file_path(std::string_view instance_id, std::string_view space_id,
                                 std::string_view file, std::string_view suffix = {});
PelResult<RequestPath> folder_path(std::string_view instance_id, std::string_view space_id,
                                   std::string_view folder);

struct PelRequest {
  std::string method;
  RequestPath path;
  std::optional<QueryPairs> query;  // given, even empty: the URL ends in "?"
  platform::http::Headers headers;
  UploadBody body;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  CrcCell crc64_sink;
  // The sink holds the caller's CRC-64 of the body, which is then not digested.
  bool crc64_handed = false;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
};

// The whole answer of a JSON operation, status already checked.
struct JsonAnswer {
  std::uint16_t status = 0;
  platform::http::Headers headers;
  std::string body;
};

class PelClient : public std::enable_shared_from_this<PelClient> {
 public:
  // `runtime`: whose blocking pool opens and reads local files (it outlives the
  // client); none does that inline.
  static PelResult<std::shared_ptr<PelClient>> build(PelConfig config,
                                                     credential::Credentials credentials,
                                                     platform::async::Runtime* runtime = nullptr);

  const PelConfig& config() const { return config_; }
  void set_credentials(credential::Credentials credentials);
  std::shared_ptr<platform::http::Client> http() const { return http_; }

  boost::asio::awaitable<PelResult<platform::http::Response>> execute(PelRequest request);
  // A body-less request whose answer of 400 or more becomes the service's
  // error; an answer below 400 (a redirect or a 304 among them: redirects are
  // never followed) comes back unread.
  boost::asio::awaitable<PelResult<platform::http::Response>> execute_checked(
      std::string method, RequestPath path, std::optional<QueryPairs> query,
      platform::http::Headers headers);
  // Sends, reads the body under the 50 MiB cap and checks the status; an
  // empty body is an error. `log_body`: the DEBUG event with the body's excerpt.
  boost::asio::awaitable<PelResult<JsonAnswer>> read_json_answer(PelRequest request, bool log_body);

  // The length of an upload body, a local file's read on the blocking pool.
  boost::asio::awaitable<std::optional<std::uint64_t>> content_length_of(const UploadBody& body);

  static boost::asio::awaitable<PelResult<std::string>> read_body_limited(
      platform::http::Response& response, std::size_t limit = kResponseBodyLimit);

  boost::asio::awaitable<PelResult<HeadFileOutput>> head_file(HeadFileInput input);
  boost::asio::awaitable<PelResult<GetFileOutput>> get_file(GetFileInput input);
  boost::asio::awaitable<PelResult<PutFileOutput>> put_file(PutFileInput input);
  boost::asio::awaitable<PelResult<UploadPartOutput>> upload_part(UploadPartInput input);
  boost::asio::awaitable<PelResult<GetSpaceOutput>> get_space(GetSpaceInput input);
  boost::asio::awaitable<PelResult<ListFilesOutput>> list_files(ListFilesInput input);
  boost::asio::awaitable<PelResult<ListSpacesOutput>> list_spaces(ListSpacesInput input);

  // A file's changes: deletes, copy (into `to.copy_to_space_id` of the same
  // instance), renames and metadata. Paths are used as given.
  boost::asio::awaitable<PelResult<DeleteFileOutput>> delete_file(
      std::string instance_id, std::string space_id, std::string path,
      std::optional<std::string> if_match);
  boost::asio::awaitable<PelResult<DeleteFolderOutput>> delete_folder(std::string instance_id,
                                                                      std::string space_id,
                                                                      std::string path);
  boost::asio::awaitable<PelResult<CopyFileOutput>> copy_file(
      std::string instance_id, std::string space_id, std::string path, CopyFileInput to,
      std::optional<std::string> copy_source_if_match);
  boost::asio::awaitable<PelResult<RenameFileOutput>> rename_file(std::string instance_id,
                                                                  std::string space_id,
                                                                  std::string path,
                                                                  RenameFileInput to);
  boost::asio::awaitable<PelResult<RenameFolderOutput>> rename_folder(std::string instance_id,
                                                                      std::string space_id,
                                                                      std::string path,
                                                                      RenameFolderInput to);
  boost::asio::awaitable<PelResult<SetMetaOutput>> set_meta(std::string instance_id,
                                                            std::string space_id, std::string path,
                                                            SetMetaInput meta);

  // The multipart life cycle and the service-side part copy.
  boost::asio::awaitable<PelResult<InitiateMultipartUploadOutput>> initiate_multipart_upload(
      std::string instance_id, std::string space_id, std::string path,
      InitiateMultipartUploadInput input);
  boost::asio::awaitable<PelResult<CompleteMultipartUploadOutput>> complete_multipart_upload(
      std::string instance_id, std::string space_id, std::string path,
      CompleteMultipartUploadInput input, bool forbid_overwrite,
      std::optional<std::string> if_match);
  boost::asio::awaitable<PelResult<AbortMultipartUploadOutput>> abort_multipart_upload(
      std::string instance_id, std::string space_id, std::string path, std::string upload_id);
  boost::asio::awaitable<PelResult<UploadPartCopyOutput>> upload_part_copy(
      std::string instance_id, std::string space_id, std::string path, std::string upload_id,
      std::int32_t part_number, UploadPartCopyInput input,
      std::optional<std::string> copy_source_if_match);

  struct Key {
   private:
    friend class PelClient;
    Key() = default;
  };
  PelClient(Key, PelConfig config, std::shared_ptr<platform::http::Client> http,
            credential::Credentials credentials, platform::async::Runtime* runtime);

 private:
  // One attempt's body; a local file is opened afresh, on the blocking pool.
  boost::asio::awaitable<BodyResult> prepare_body(const PelRequest& request);
  boost::asio::awaitable<PelResult<platform::http::Response>> send_attempt(
      const PelRequest& request, platform::http::Headers headers,
      std::unique_ptr<platform::bytes::ByteStream> body);

  PelConfig config_;
  std::string endpoint_;  // without trailing "/"
  std::shared_ptr<platform::http::Client> http_;
  platform::sync::SharedCell<const credential::Credentials> credentials_;
  platform::async::Runtime* runtime_;
};

// Decodes a checked JSON answer and fills the record's request information.
template <class T>
PelResult<T> decode_answer(const JsonAnswer& answer) {
  auto record = T::from_json(answer.body);
  if (!record) return std::unexpected(PelSdkError::json(std::move(record.error())));
  record->request_info = client::response_info(answer.status, answer.headers);
  return std::move(*record);
}

// A request whose body is the JSON document `document`; a document that could
// not be written is the SDK's JSON error.
PelResult<PelRequest> json_request(std::string method, RequestPath path,
                                   platform::json::Result<std::string> document);

// Sends a JSON request and decodes its checked answer into `T`.
template <class T>
boost::asio::awaitable<PelResult<T>> json_call(PelClient& client, PelRequest request) {
  auto answer = co_await client.read_json_answer(std::move(request), true);
  if (!answer) co_return std::unexpected(answer.error());
  co_return decode_answer<T>(*answer);
}

}  // namespace orv_pel_sdk
