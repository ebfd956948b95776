// Object tags: replace, read and delete the tag set of an object.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

// Replacing tags goes through wclient_, as deleting does, while reading uses rclient_. The bucket
// is consumed by the client lookup and the input carries the key alone.
UniTask<UniRequestInfo> DravikKivClient::put_object_tags(std::string bucket, std::string key,
                                                         TextMap tags) {
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::PutObjectTaggingInput input;
  input.key = std::move(key);
  // The count is known up front, so the loop below appends without reallocating.
  input.tag_set.tags.reserve(tags.size());
  // Map keys are const, so the name is copied while the value can be moved. An empty map still
  // sends a request, with an empty tag set.
  for (auto& [name, value] : tags)
    input.tag_set.tags.push_back(kiv_sdk::Tag{.key = name, .value = std::move(value)});
  auto output = co_await (*client)->put_object_tagging(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(output->request_info);
}

UniTask<UniGetObjectTagsOutput> DravikKivClient::get_object_tags(std::string bucket,
                                                                 std::string key) {
  // A failed client lookup ends the call here, before any tagging request is sent.
  auto client = co_await sdk_client(*rclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::GetObjectTaggingInput input;
  input.key = std::move(key);
  auto output = co_await (*client)->get_object_tagging(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniGetObjectTagsOutput result;
  // A key listed twice keeps its last value.
  for (auto& tag : output->tag_set.tags)
    result.tags.insert_or_assign(std::move(tag.key), std::move(tag.value));
  // Taken only after the tags have been moved out, which leaves request_info untouched.
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

// There is no way to name single tags: the input holds only the object key, so the request
// concerns the object's tag set as a whole.
UniTask<UniRequestInfo> DravikKivClient::delete_object_tags(std::string bucket, std::string key) {
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::DeleteObjectTaggingInput input;
  input.key = std::move(key);
  auto output = co_await (*client)->delete_object_tagging(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(output->request_info);
}

}  // namespace kivnativeclient_core
