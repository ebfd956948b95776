// Bucket creation, deletion and the account's listing, and the refusal of the
// quota and namespace queries that belong to another backend.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

// The type is matched exactly and in lower case, so "HNS" or a misspelt type sets no bucket type
// on the request and raises no error.
UniTask<UniRequestInfo> OrvaneKivClient::create_bucket(std::string bucket,
                                                       std::string bucket_type) {
  orv_kiv_sdk::CreateBucketInput input;
  input.bucket = std::move(bucket);
  // A flat bucket is what the service makes when no type is sent.
  if (bucket_type == "hns") input.bucket_type = orv_kiv_sdk::BucketType::Hns;
  // Copying the shared pointer into the coroutine frame keeps the SDK client alive across the
  // suspension below, even if this object goes away meanwhile.
  auto client = wclient_;
  auto operation = kiv::create_bucket(client, input);
  auto output = co_await std::move(operation);
  // A failed call comes back as an error value, and output may be dereferenced only after this
  // check.
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

UniTask<UniRequestInfo> OrvaneKivClient::delete_bucket(std::string bucket) {
  orv_kiv_sdk::DeleteBucketInput input;
  input.bucket = std::move(bucket);
  auto client = wclient_;
  auto operation = kiv::delete_bucket(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

// Runs on the read client, unlike creation and deletion. Absent filters stay unset on the input,
// and a type other than the two exact texts is treated as no filter: "FNS" lists buckets of both
// kinds instead of failing.
UniTask<UniListBucketsOutput> OrvaneKivClient::list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) {
  orv_kiv_sdk::ListBucketsInput input;
  if (project_name) input.project_name = std::move(*project_name);
  // An empty optional compares unequal to both texts, so no separate presence check is needed.
  if (bucket_type == "fns") input.bucket_type = orv_kiv_sdk::BucketType::Fns;
  if (bucket_type == "hns") input.bucket_type = orv_kiv_sdk::BucketType::Hns;
  auto client = rclient_;
  auto operation = kiv::list_buckets(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniListBucketsOutput result;
  result.buckets.reserve(output->buckets.size());
  // The loop variable is a mutable reference so that the strings can be moved out of the SDK's
  // answer. The listed entries must not be read again afterwards.
  for (auto& listed : output->buckets) {
    result.buckets.push_back(
        UniBucket{.name = std::move(listed.name),
                  .creation_date = std::move(listed.creation_date),
                  .az_redundancy = "",
                  .bucket_type = std::string(orv_kiv_sdk::to_text(listed.bucket_type)),
                  .project_name = std::move(listed.project_name)});
  }
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// The parameters are unnamed because nothing is read from them. The refusal is an ordinary error
// value and no request is sent; the two namespace queries below work the same way.
UniTask<UniBucketQuotaOutput> OrvaneKivClient::get_bucket_quota(std::string) {
  co_return std::unexpected(unsupported("get_bucket_quota not supported for kiv client"));
}

UniTask<UniListNamespacesOutput> OrvaneKivClient::list_namespaces(std::string, std::int64_t,
                                                                  std::string, std::string,
                                                                  std::string) {
  co_return std::unexpected(unsupported("list_namespaces not supported for kiv client"));
}

UniTask<UniGetNamespaceOutput> OrvaneKivClient::get_namespace(std::string, std::string) {
  co_return std::unexpected(unsupported("get_namespace not supported for kiv client"));
}

}  // namespace kivnativeclient_core
