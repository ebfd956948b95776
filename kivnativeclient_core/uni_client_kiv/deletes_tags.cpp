// Object deletes, one at a time and in batches with per-key failures as data,
// and the object tag operations.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

// Deletes one object. An absent version id or match condition reaches the SDK as empty text. As in
// the other methods here, a failed call returns the SDK's error and a successful one is reduced to
// what the core client needs.
UniTask<UniRequestInfo> OrvaneKivClient::delete_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<std::string> if_match,
                                                       bool recursive) {
  orv_kiv_sdk::DeleteObjectInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.version_id = std::move(version_id).value_or("");
  input.if_match = std::move(if_match).value_or("");
  input.recursive = recursive;
  // The copied client handle and the input are locals of the coroutine, so both live in its frame
  // until the awaited operation has finished.
  auto client = wclient_;
  auto operation = kiv::delete_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

// Two levels of failure: if the call itself fails, the caller gets an error and no lists. If it
// succeeds, individual keys may still have failed, and they appear in the errors list. A caller
// must therefore look at that list even after a success.
UniTask<UniDeleteMultiObjectsOutput> OrvaneKivClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  orv_kiv_sdk::DeleteMultiObjectsInput input;
  input.bucket = std::move(bucket);
  input.objects.reserve(keys.size());
  // All keys go out in one call, in the order given and with repeats kept. The second field of
  // each entry stays empty, so an entry is described by its key alone.
  for (auto& key : keys) input.objects.push_back(orv_kiv_sdk::ObjectToDelete{std::move(key), ""});
  auto client = wclient_;
  auto operation = kiv::delete_multi_objects(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniDeleteMultiObjectsOutput result;
  result.deleted.reserve(output->deleted.size());
  // The answer is owned here, so its texts are moved into the result. Each list is read before the
  // request information is taken out below.
  for (auto& deleted : output->deleted)
    result.deleted.push_back(
        UniDeletedObject{.key = std::move(deleted.key), .delete_marker = deleted.delete_marker});
  result.errors.reserve(output->error.size());
  for (auto& failed : output->error)
    result.errors.push_back(UniDeleteError{.key = std::move(failed.key),
                                           .code = std::move(failed.code),
                                           .message = std::move(failed.message)});
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// Turns the map into the SDK's list of tags, one entry for each name, in the map's own iteration
// order. An empty map gives an empty tag set, which is still sent.
UniTask<UniRequestInfo> OrvaneKivClient::put_object_tags(std::string bucket, std::string key,
                                                         TextMap tags) {
  orv_kiv_sdk::PutObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.tag_set.tags.reserve(tags.size());
  for (auto& [name, value] : tags) input.tag_set.tags.push_back(orv_kiv_sdk::Tag{name, value});
  auto client = wclient_;
  auto operation = kiv::put_object_tagging(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

UniTask<UniGetObjectTagsOutput> OrvaneKivClient::get_object_tags(std::string bucket,
                                                                 std::string key) {
  orv_kiv_sdk::GetObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  // Reading tags uses the read client; the four methods here that change something use the write
  // client.
  auto client = rclient_;
  auto operation = kiv::get_object_tagging(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniGetObjectTagsOutput result;
  // A key the answer repeats keeps its later value.
  for (auto& tag : output->tag_set) result.tags[std::move(tag.key)] = std::move(tag.value);
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// The input names only the object and no single tag, so a caller cannot choose which tags to
// remove. To keep some of them, it has to work with put_object_tags instead.
UniTask<UniRequestInfo> OrvaneKivClient::delete_object_tags(std::string bucket, std::string key) {
  orv_kiv_sdk::DeleteObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  auto client = wclient_;
  auto operation = kiv::delete_object_tagging(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

}  // namespace kivnativeclient_core
