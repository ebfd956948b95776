/*
 * Runs the create, delete and list operations through one shared template. Each public function
 * supplies its output type, its answer parser and its request builder; the template describes the
 * input, copies its options and hands everything to do_request. The input is borrowed throughout,
 * so the caller must keep it alive until the returned awaitable has finished.
 */
#include "orv_kiv_sdk/asynchronous/kiv/bucket_operations.h"

#include "orv_kiv_sdk/asynchronous/bucket/bucket_requests.h"
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"
#include "orv_kiv_sdk/asynchronous/kiv/operation_runner.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;
namespace bk = asynchronous::bucket;

namespace {

// A bucket request built anew for every attempt from the borrowed input.
template <class Input>
struct BucketTranslate {
  const Input* input;
  // A plain function pointer, so one template serves every input type.
  DocumentRequest (*build)(const Input&);
  asio::awaitable<KivResult<DocumentRequest>> operator()(const config::PublicKivConfig&) const {
    return ready_request(build(*input));
  }
};

// Not a coroutine: the input is described and its options are copied during the call itself, while
// the request runs once the returned awaitable is awaited. Changes to the input in between would
// reach the built request but not those two.
template <class Output, auto Parse, class Input>
asio::awaitable<KivResult<Output>> run_bucket_operation(std::shared_ptr<PublicKivClient> client,
                                                        Input& input,
                                                        DocumentRequest (*build)(const Input&)) {
  // Has to come before `client` is moved into do_request, as it reads the client's current
  // configuration.
  KivResult<InputDescription> described = input.describe(client->snapshot()->is_custom_domain);
  GenericOptions options = input;
  return do_request<Output, DocumentRequest>(
      std::move(client), std::move(described), std::move(options),
      BucketTranslate<Input>{&input, build}, ParseHandle<Output, DocumentRequest, Parse>{});
}

}  // namespace

asio::awaitable<KivResult<CreateBucketOutput>> create_bucket(
    std::shared_ptr<PublicKivClient> client, CreateBucketInput& input) {
  return run_bucket_operation<CreateBucketOutput, &bk::create_bucket_output>(
      std::move(client), input, &bk::create_bucket_request);
}

asio::awaitable<KivResult<DeleteBucketOutput>> delete_bucket(
    std::shared_ptr<PublicKivClient> client, DeleteBucketInput& input) {
  return run_bucket_operation<DeleteBucketOutput, &bk::delete_bucket_output>(
      std::move(client), input, &bk::delete_bucket_request);
}

asio::awaitable<KivResult<ListBucketsOutput>> list_buckets(std::shared_ptr<PublicKivClient> client,
                                                           ListBucketsInput& input) {
  return run_bucket_operation<ListBucketsOutput, &bk::list_buckets_output>(
      std::move(client), input, &bk::list_buckets_request);
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
