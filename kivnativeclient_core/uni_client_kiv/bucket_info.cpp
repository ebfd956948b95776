// The bucket queries answered by HeadBucket: the bucket's description (always
// a request) and its namespace type (from the read client's cache).
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

UniTask<UniHeadBucketOutput> OrvaneKivClient::head_bucket(std::string bucket) {
  orv_kiv_sdk::HeadBucketInput input;
  // Copied, not moved, because the name is needed again for the result.
  input.bucket = bucket;
  // The operation gets this local copy, which lives in the coroutine frame for the whole wait.
  auto client = rclient_;
  auto operation = kiv::head_bucket(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniHeadBucketOutput result;
  result.name = std::move(bucket);
  // A response without a redundancy value is reported as SingleAz, and one without a bucket type
  // as Fns.
  result.az_redundancy = std::string(
      orv_kiv_sdk::to_text(output->az_redundancy.value_or(orv_kiv_sdk::AzRedundancy::SingleAz)));
  result.bucket_type =
      std::string(orv_kiv_sdk::to_text(output->bucket_type.value_or(orv_kiv_sdk::BucketType::Fns)));
  result.project_name = std::move(output->project_name);
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// Cheaper than head_bucket for repeated questions, but the answer may come from an earlier
// response.
UniTask<UniBucketTypeOutput> OrvaneKivClient::get_bucket_type(std::string bucket) {
  orv_kiv_sdk::HeadBucketInput input;
  input.bucket = std::move(bucket);
  auto client = rclient_;
  auto operation = kiv::cached_head_bucket(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniBucketTypeOutput result;
  // Anything but Hns becomes Fns, including a missing value, because an empty optional never
  // equals Hns. Callers thus see just two types, whereas head_bucket passes on the text of
  // whatever type is present.
  result.bucket_type = output->bucket_type == orv_kiv_sdk::BucketType::Hns
                           ? orv_kiv_sdk::BucketType::Hns
                           : orv_kiv_sdk::BucketType::Fns;
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

}  // namespace kivnativeclient_core
