// Deletes: one object, and a list of keys as one delete per key in order.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

// A recursive delete is refused before a client is fetched, so that refusal reaches neither the
// client set nor the store. An absent version id or if-match becomes an empty text, so the SDK
// input cannot tell absent from empty.
UniTask<UniRequestInfo> DravikKivClient::delete_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<std::string> if_match,
                                                       bool recursive) {
  if (recursive) co_return std::unexpected(unsupported_option("delete_object", "recursive"));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::DeleteObjectInput input;
  input.key = std::move(key);
  input.version_id = std::move(version_id).value_or("");
  input.if_match = std::move(if_match).value_or("");
  auto output = co_await (*client)->delete_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(output->request_info);
}

// The call succeeds even when each key failed, so a caller must read the error list. An empty key
// list makes no request and leaves the request info at its default.
UniTask<UniDeleteMultiObjectsOutput> DravikKivClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  UniDeleteMultiObjectsOutput result;
  bool kept_info = false;
  // One request at a time; a failed key is reported and the loop goes on.
  for (auto& key : keys) {
    // Bucket and key go in as copies: the key is moved into the result afterwards, and the bucket
    // is needed again for the next key.
    auto deleted = co_await delete_object(bucket, key, std::nullopt, std::nullopt, false);
    if (deleted) {
      const bool marker =
          common::header_value_or_empty(deleted->header, "x-kiv-delete-marker") == "true";
      result.deleted.push_back(UniDeletedObject{.key = std::move(key), .delete_marker = marker});
      // Only the first successful delete supplies the request info; it says nothing about later
      // keys or about failures.
      if (!kept_info) {
        result.request_info = std::move(*deleted);
        kept_info = true;
      }
      continue;
    }
    UniDeleteError entry{.key = std::move(key)};
    if (const auto* server = deleted.error().server()) {
      entry.code = server->code;
      entry.message = server->message;
    } else {
      // An error that is not the server's is read as a client error, and just its message is
      // reported.
      entry.message = deleted.error().client()->message;
    }
    result.errors.push_back(std::move(entry));
  }
  co_return result;
}

}  // namespace kivnativeclient_core
