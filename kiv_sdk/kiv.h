// The internal object-store client: every operation runs through one loop
// that validates its input once, then per attempt builds, authenticates and
// sends the request, reads the answer and decides on a retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/bucket.h"
#include "kiv_sdk/config.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/jor.h"
#include "kiv_sdk/listing.h"
#include "kiv_sdk/multipart.h"
#include "kiv_sdk/object.h"
#include "kiv_sdk/object_output.h"
#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/credentials.h"
#include "kiv_sdk/request.h"
#include "kiv_sdk/retry.h"
#include "kiv_sdk/signer.h"
#include "kiv_sdk/tagging.h"
#include "kiv_sdk/transport.h"
#include "kiv_sdk/upload_part_output.h"
#include "orv_kiv_sdk/error.h"
#include "platform/sync/shared_cell.h"

namespace kiv_sdk {

class InternalKivClient {
 public:
  // The wait between attempts; the client runtime's timer by default.
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  using Translator = std::function<boost::asio::awaitable<KivResult<TranslatedRequest>>()>;
  template <class Output>
  using Parser = boost::asio::awaitable<KivResult<Output>> (*)(TranslatedRequest,
                                                               platform::http::Response,
                                                               internal::ResponseHead);

  struct CredentialAnswer {
    RequestInfo request_info;
    ExchangedCredentials credentials;
  };

  struct Parts {
    std::string bucket;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<const config::ClientConfig> config;
    std::shared_ptr<jor::JorTokenProvider> token_provider;
    bool jor_acp = false;  // authenticate with the identity token, not signatures
    CredentialSource credentials;
    Sleeper sleep;  // empty: a steady timer on the caller's executor
    // Reads local files on its blocking pool; outlives the client. Without
    // one, files are read in place.
    platform::async::Runtime* runtime = nullptr;
  };

  explicit InternalKivClient(Parts parts);

  void set_credentials(CredentialSource credentials);
  const std::string& bucket() const { return bucket_; }

  boost::asio::awaitable<KivResult<HeadObjectOutput>> head_object(const HeadObjectInput& input);
  boost::asio::awaitable<KivResult<GetObjectOutput>> get_object(const GetObjectInput& input);
  boost::asio::awaitable<KivResult<FileStatusOutput>> get_file_status(
      const GetFileStatusInput& input);
  boost::asio::awaitable<KivResult<PutObjectOutput>> put_object_from_buffer(
      const PutObjectFromBufferInput& input);
  boost::asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_buffer(
      const AppendObjectFromBufferInput& input);
  // Takes the stream out of `input`: a put from a stream is sent once.
  boost::asio::awaitable<KivResult<PutObjectOutput>> put_object(const PutObjectInput& input);
  boost::asio::awaitable<KivResult<PutObjectOutput>> put_object_from_file(
      const PutObjectFromFileInput& input);
  boost::asio::awaitable<KivResult<AppendObjectOutput>> append_object_from_file(
      const AppendObjectFromFileInput& input);
  boost::asio::awaitable<KivResult<CopyObjectOutput>> copy_object(const CopyObjectInput& input);
  boost::asio::awaitable<KivResult<DeleteObjectOutput>> delete_object(
      const DeleteObjectInput& input);
  boost::asio::awaitable<KivResult<SetObjectMetaOutput>> set_object_meta(
      const SetObjectMetaInput& input);
  boost::asio::awaitable<KivResult<GetObjectTaggingOutput>> get_object_tagging(
      const GetObjectTaggingInput& input);
  boost::asio::awaitable<KivResult<PutObjectTaggingOutput>> put_object_tagging(
      const PutObjectTaggingInput& input);
  boost::asio::awaitable<KivResult<DeleteObjectTaggingOutput>> delete_object_tagging(
      const DeleteObjectTaggingInput& input);
  boost::asio::awaitable<KivResult<HeadBucketOutput>> head_bucket(const HeadBucketInput& input);
  boost::asio::awaitable<KivResult<ListObjectVersionsOutput>> list_object_versions(
      const ListObjectVersionsInput& input);
  boost::asio::awaitable<KivResult<CreateMultipartUploadOutput>> create_multipart_upload(
      const CreateMultipartUploadInput& input);
  boost::asio::awaitable<KivResult<RequestInfoOutput>> abort_multipart_upload(
      const AbortMultipartUploadInput& input);
  boost::asio::awaitable<KivResult<ListMultipartUploadsOutput>> list_multipart_uploads(
      const ListMultipartUploadsInput& input);
  // Takes the stream out of `input`: a part from a stream is sent once.
  boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part(UploadPartInput& input);
  boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_file(
      const UploadPartFromFileInput& input);
  boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part_from_buffer(
      const UploadPartFromBufferInput& input);
  boost::asio::awaitable<KivResult<UploadPartCopyOutput>> upload_part_copy(
      const UploadPartCopyInput& input);
  boost::asio::awaitable<KivResult<RequestInfoOutput>> complete_multipart_upload(
      const CompleteMultipartUploadInput& input);
  // One page, or (without `single_page`) pages merged up to `max_keys`.
  boost::asio::awaitable<KivResult<ListObjectsType2Output>> list_objects_type2(
      const ListObjectsType2Input& input);
  // Trades the identity token for an access-key pair; the caller installs it.
  boost::asio::awaitable<KivResult<ExchangedCredentials>> exchange_credentials();

  boost::asio::awaitable<KivResult<std::string>> fetch_identity_token();

  // The generic loop; `key` is none for bucket-level operations, `bucket` is
  // the client's unless named.
  template <class Output>
  boost::asio::awaitable<KivResult<Output>> do_request(
      std::string_view operation, std::optional<std::string_view> key, Translator trans,
      Parser<Output> parse, std::optional<std::string_view> bucket = std::nullopt);

 private:
  // Builds, completes, authenticates and sends one attempt's request;
  // `never_connected` tells a failure that sent nothing (see Transport::send).
  boost::asio::awaitable<KivResult<std::pair<TranslatedRequest, platform::http::Response>>>
  send_once(const Translator& trans, bool& never_connected);
  boost::asio::awaitable<KivResult<platform::http::Response>> send_attempt(
      TranslatedRequest& request, const SigningCredentials& signing, bool& never_connected);
  void log_success(std::string_view operation, const RequestInfo& info,
                   std::chrono::steady_clock::time_point start) const;
  void log_failure(std::string_view operation, const KivError& error,
                   std::chrono::steady_clock::time_point start) const;
  boost::asio::awaitable<void> retry_sleep(std::uint64_t attempt, std::int64_t retry_after_secs);
  FileOpening file_opening() const { return {runtime_, config_->use_blocking_file_io}; }

  std::string bucket_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<const config::ClientConfig> config_;
  std::shared_ptr<jor::JorTokenProvider> token_provider_;
  bool jor_acp_;
  // Swapped whole; the secret is set up once per installed pair.
  platform::sync::SharedCell<const SigningCredentials> credentials_;
  Sleeper sleep_;
  platform::async::Runtime* runtime_;
};

namespace internal {
// The answer of one attempt as an output, or the server error of its status.
template <class Output>
boost::asio::awaitable<KivResult<Output>> read_answer(TranslatedRequest request,
                                                      platform::http::Response response,
                                                      InternalKivClient::Parser<Output> parse) {
  ResponseHead head = read_response_head(response);
  if (response.status < 300) {
    if (auto single = check_single_crc32c(response.headers); !single) {
      co_return std::unexpected(std::move(single.error()));
    }
    co_return co_await parse(std::move(request), std::move(response), std::move(head));
  }
  co_return std::unexpected(
      co_await server_error_of(std::move(response), std::move(head.info), {}));
}
}  // namespace internal

template <class Output>
boost::asio::awaitable<KivResult<Output>> InternalKivClient::do_request(
    std::string_view operation, std::optional<std::string_view> key, Translator trans,
    Parser<Output> parse, std::optional<std::string_view> bucket) {
  auto described = internal::describe(operation, bucket.value_or(bucket_), key);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const std::uint64_t limit = config_->max_retry_count;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    KivResult<Output> result = std::unexpected(KivError::client_error(""));
    bool never_connected = false;
    auto sent = co_await send_once(trans, never_connected);
    if (sent) {
      result = co_await internal::read_answer<Output>(std::move(sent->first),
                                                      std::move(sent->second), parse);
    } else {
      result = std::unexpected(std::move(sent.error()));
    }
    if (result) {
      log_success(operation, result->request_info, start);
      co_return result;
    }
    log_failure(operation, result.error(), start);
    const auto decision = never_connected
                              ? internal::should_retry_unsent(attempt, limit)
                              : internal::should_retry(result.error(), attempt, limit, operation);
    if (!decision.retry) co_return result;
    co_await retry_sleep(attempt, decision.retry_after_secs);
  }
}

}  // namespace kiv_sdk
