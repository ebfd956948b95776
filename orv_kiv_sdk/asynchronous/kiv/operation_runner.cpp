/*
 * Wraps an already built request, or the error from building it, in an awaitable that finishes
 * without waiting on anything, with one overload for each request type.
 */
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;

asio::awaitable<KivResult<DocumentRequest>> ready_request(KivResult<DocumentRequest> request) {
  co_return std::move(request);
}

asio::awaitable<KivResult<ChunksRequest>> ready_request(KivResult<ChunksRequest> request) {
  co_return std::move(request);
}

asio::awaitable<KivResult<StreamRequest>> ready_request(KivResult<StreamRequest> request) {
  co_return std::move(request);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
