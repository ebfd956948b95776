/*
 * Sends a local file as one object by handing the file request loop a parser that reuses the one
 * for ordinary puts.
 */
#include "orv_kiv_sdk/asynchronous/kiv/file_operations.h"

#include "orv_kiv_sdk/asynchronous/kiv/file_operation_runner.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;

namespace {

// Adapts the put parser to the four arguments the loop passes; the user metadata is not used.
asio::awaitable<KivResult<PutObjectOutput>> put_file_output(FileRequest& request,
                                                            platform::http::Response response,
                                                            RequestInfo info, internal::UserMeta) {
  auto parse =
      object::parse_put_object(object::sent(request), std::move(response), std::move(info));
  co_return co_await std::move(parse);
}

}  // namespace

// The loop keeps a pointer to the input, so the input must outlive the awaitable returned here.
asio::awaitable<KivResult<PutObjectOutput>> put_object_from_file(
    std::shared_ptr<PublicKivClient> client, PutObjectFromFileInput& input) {
  return run_file_operation<PutObjectOutput, &put_file_output>(std::move(client), input);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
