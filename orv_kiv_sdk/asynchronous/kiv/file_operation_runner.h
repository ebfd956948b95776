// The request loop in its translator form, for the operations whose body is a
// local file: every attempt translates the input afresh, opening the file on
// the client's blocking pool, so a retried attempt sends the file again.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/kiv/file_requests.h"
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"
#include "orv_kiv_sdk/error.h"

namespace orv_kiv_sdk::asynchronous::kiv {

template <class Input>
struct FileTranslate {
  const Input* input;
  platform::async::Runtime* runtime;

  boost::asio::awaitable<KivResult<FileRequest>> operator()(
      const config::PublicKivConfig& config) const {
    return file::from_file_request(*runtime, *input, config);
  }
};

// `Parse(request, response, info, meta)` reads a success answer.
template <class Output, auto Parse, class Input>
boost::asio::awaitable<KivResult<Output>> run_file_operation(
    std::shared_ptr<PublicKivClient> client, Input& input) {
  if (client->runtime == nullptr) {
    co_return std::unexpected(KivError::client_error("client has no runtime for file bodies"));
  }
  KivResult<InputDescription> described = input.describe(client->snapshot()->is_custom_domain);
  GenericOptions options = input;
  platform::async::Runtime* runtime = client->runtime;
  auto loop = do_request<Output, FileRequest>(
      std::move(client), std::move(described), std::move(options),
      FileTranslate<Input>{&input, runtime}, ParseHandle<Output, FileRequest, Parse>{});
  co_return co_await std::move(loop);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
