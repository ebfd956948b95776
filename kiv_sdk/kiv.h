// The internal object-store client: every operation runs through one loop
// that validates its input once, then per attempt builds, authenticates and
// sends the request, reads the answer and decides on a retry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/config.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/jor.h"
#include "kiv_sdk/listing.h"
#include "kiv_sdk/object.h"
#include "kiv_sdk/object_output.h"
#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/credentials.h"
#include "kiv_sdk/request.h"
#include "kiv_sdk/retry.h"
#include "kiv_sdk/signer.h"
#include "kiv_sdk/transport.h"
#include "orv_kiv_sdk/error.h"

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
  boost::asio::awaitable<KivResult<DeleteObjectOutput>> delete_object(
      const DeleteObjectInput& input);
  // One page, or (without `single_page`) pages merged up to `max_keys`.
  boost::asio::awaitable<KivResult<ListObjectsType2Output>> list_objects_type2(
      const ListObjectsType2Input& input);
  // Trades the identity token for an access-key pair; the caller installs it.
  boost::asio::awaitable<KivResult<ExchangedCredentials>> exchange_credentials();

  boost::asio::awaitable<KivResult<std::string>> fetch_identity_token();

  // The generic loop; `key` is none for bucket-level operations.
  template <class Output>
  boost::asio::awaitable<KivResult<Output>> do_request(std::string_view operation,
                                                       std::optional<std::string_view> key,
                                                       Translator trans, Parser<Output> parse);

 private:
  // Builds, completes, authenticates and sends one attempt's request.
  boost::asio::awaitable<KivResult<std::pair<TranslatedRequest, platform::http::Response>>>
  send_once(const Translator& trans);
  boost::asio::awaitable<KivResult<platform::http::Response>> send_attempt(
      TranslatedRequest& request, const CredentialSource& credentials);
  void log_success(std::string_view operation, const RequestInfo& info,
                   std::chrono::steady_clock::time_point start) const;
  void log_failure(std::string_view operation, const KivError& error,
                   std::chrono::steady_clock::time_point start) const;
  boost::asio::awaitable<void> retry_sleep(std::uint64_t attempt, std::int64_t retry_after_secs);

  std::string bucket_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<const config::ClientConfig> config_;
  std::shared_ptr<jor::JorTokenProvider> token_provider_;
  bool jor_acp_;
  std::atomic<std::shared_ptr<const CredentialSource>> credentials_;
  Sleeper sleep_;
};

namespace internal {
// The answer of one attempt as an output, or the server error of its status.
template <class Output>
boost::asio::awaitable<KivResult<Output>> read_answer(TranslatedRequest request,
                                                      platform::http::Response response,
                                                      InternalKivClient::Parser<Output> parse) {
  ResponseHead head = read_response_head(response);
  if (response.status < 300) {
    co_return co_await parse(std::move(request), std::move(response), std::move(head));
  }
  co_return std::unexpected(co_await server_error_of(std::move(response), std::move(head.info), {}));
}
}  // namespace internal

template <class Output>
boost::asio::awaitable<KivResult<Output>> InternalKivClient::do_request(
    std::string_view operation, std::optional<std::string_view> key, Translator trans,
    Parser<Output> parse) {
  auto described = internal::describe(operation, bucket_, key);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const std::uint64_t limit = config_->max_retry_count;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    KivResult<Output> result = std::unexpected(KivError::client_error(""));
    auto sent = co_await send_once(trans);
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
    const auto decision = internal::should_retry(result.error(), attempt, limit, operation);
    if (!decision.retry) co_return result;
    co_await retry_sleep(attempt, decision.retry_after_secs);
  }
}

}  // namespace kiv_sdk
