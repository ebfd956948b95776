// The glue between an operation input and the request loop: the input's own
// translate step per attempt, and the response handler around an output
// reader. Operations of the plain kind are one call of run_operation.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk::asynchronous::kiv {

// An already built request as the awaitable the loop's translate slot gives.
boost::asio::awaitable<KivResult<DocumentRequest>> ready_request(
    KivResult<DocumentRequest> request);
boost::asio::awaitable<KivResult<ChunksRequest>> ready_request(KivResult<ChunksRequest> request);
boost::asio::awaitable<KivResult<StreamRequest>> ready_request(KivResult<StreamRequest> request);

// Calls `input.trans(config)` for every attempt. The input outlives the loop.
template <class Input>
struct InputTranslate {
  Input* input;

  auto operator()(const config::PublicKivConfig& config) const {
    return ready_request(input->trans(config));
  }
};

// `Parse(request, response, info, meta)` gives awaitable<KivResult<Output>>; it
// runs for a status below 300, anything else is the service error.
template <class Output, class Request, auto Parse>
struct ParseHandle {
  boost::asio::awaitable<KivResult<Output>> operator()(Request& request,
                                                       platform::http::Response response) const {
    return internal::handle_response<Output>(request, std::move(response), Parse);
  }
};

// One run of the request loop: describe (against the configuration's custom
// domain switch), then the input's translate step and `Parse` per attempt.
template <class Output, class Request, auto Parse, class Input>
boost::asio::awaitable<KivResult<Output>> run_operation(std::shared_ptr<PublicKivClient> client,
                                                        Input& input) {
  const bool is_custom_domain = client->snapshot()->is_custom_domain;
  auto loop = do_request<Output, Request>(
      client, input.describe(is_custom_domain), static_cast<const GenericOptions&>(input),
      InputTranslate<Input>{&input}, ParseHandle<Output, Request, Parse>{});
  co_return co_await std::move(loop);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
