// The file-space adapter's changes to stored files and folders: copy within
// an instance, renames, and deletes one by one or as a batch.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_pel.h"
#include "kivnativeclient_core/uni_client_pel/convert.h"
#include "orv_pel_sdk/client/pel_client.h"

namespace kivnativeclient_core {

namespace sdk = orv_pel_sdk;
using namespace uni_client_pel;

// Turns copy, rename and delete calls into requests of the file-space SDK, sent through
// write_client_. The single-item methods share one shape: refuse the options this adapter does not
// support, split the bucket string into instance and space with split_bucket, await the SDK call,
// then translate its error with error_of or its answer into the adapter's output. Refusals come
// before the first await, so a refused call changes nothing. The batch delete sends nothing
// itself; it loops over delete_object and collects the outcomes.
UniTask<UniCopyObjectOutput> OrvanePelClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) {
  constexpr std::string_view kOperation = "copy_object";
  if (refuses_storage_class(write_options.storage_class))
    co_return std::unexpected(unsupported_option(kOperation, "storage_class"));
  // An absent directive and "COPY" both pass; a value such as "REPLACE" is refused. The comparison
  // is case-sensitive, so "copy" is refused too.
  if (meta_directive && *meta_directive != "COPY")
    co_return std::unexpected(unsupported_option(kOperation, "meta_directive"));
  // One message covers the whole group: setting if_match alone still gives an error that lists all
  // six names.
  if (write_options.content_type || write_options.forbid_overwrite || write_options.if_match ||
      write_options.sse || src_sse || write_options.canned_acl)
    co_return std::unexpected(unsupported_option(
        kOperation, "content_type|forbid_overwrite|if_match|sse|src_sse|canned_acl"));
  if (meta) co_return std::unexpected(unsupported_option(kOperation, "meta_parameters"));
  auto target = split_bucket(bucket);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto source = split_bucket(src_bucket);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // copy_file takes a single instance id, and the target in CopyFileInput carries just a space and
  // a path. A copy from "i1#a" to "i1#b" therefore goes ahead, while one from "i1#a" to "i2#b" has
  // to be refused here.
  if (source->instance_id != target->instance_id)
    co_return std::unexpected(
        KivError::client_error("copy_object::src_instance_id must be same as instance_id"));
  sdk::CopyFileInput to;
  to.copy_to_space_id = std::move(target->space);
  to.copy_to_path = std::move(key);
  auto answer =
      co_await write_client_->copy_file(std::move(source->instance_id), std::move(source->space),
                                        std::move(src_key), std::move(to), std::move(src_if_match));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  // The etag is left empty on success, so callers cannot use it to verify the copy.
  co_return UniCopyObjectOutput{.etag = {},
                                .request_info = request_info_of(std::move(answer->request_info))};
}

// The new name is a path within the same space, since RenameFileInput is given no space or
// instance of its own. A rename can therefore not move a file to another bucket.
UniTask<UniRequestInfo> OrvanePelClient::rename_object(std::string bucket, std::string key,
                                                       std::string new_key, bool recursive_mkdir,
                                                       bool forbid_overwrite) {
  // Refused rather than ignored, so that a caller who counts on missing parent folders being made
  // learns at once that this will not happen.
  if (recursive_mkdir)
    co_return std::unexpected(unsupported_option("rename_object", "recursive_mkdir"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::RenameFileInput to{.new_file_path = std::move(new_key),
                          .forbid_overwrite = forbid_overwrite};
  auto answer = co_await write_client_->rename_file(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(to));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return request_info_of(std::move(answer->request_info));
}

// Follows the same steps as rename_object but calls the SDK's folder request. Neither method looks
// at what the key refers to, so the caller must pick the one that fits.
UniTask<UniRequestInfo> OrvanePelClient::rename_folder(std::string bucket, std::string key,
                                                       std::string new_key, bool recursive_mkdir,
                                                       bool forbid_overwrite) {
  if (recursive_mkdir)
    co_return std::unexpected(unsupported_option("rename_folder", "recursive_mkdir"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::RenameFolderInput to{.new_folder_path = std::move(new_key),
                            .forbid_overwrite = forbid_overwrite};
  auto answer = co_await write_client_->rename_folder(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(to));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return request_info_of(std::move(answer->request_info));
}

UniTask<UniRequestInfo> OrvanePelClient::delete_object(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       std::optional<std::string> if_match,
                                                       bool recursive) {
  if (version_id) co_return std::unexpected(unsupported_option("delete_object", "version_id"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  // The flag alone decides between the folder and the file request; the key is not inspected for a
  // trailing slash or looked up first.
  if (recursive) {
    auto answer = co_await write_client_->delete_folder(std::move(space->instance_id),
                                                        std::move(space->space), std::move(key));
    if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
    co_return request_info_of(std::move(answer->request_info));
  }
  auto answer = co_await write_client_->delete_file(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(if_match));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return request_info_of(std::move(answer->info));
}

// Deletes the keys one after another, in the order given, and goes on after a failure. The call
// itself always returns an output, so callers must look at errors: with a bucket string that has
// no '#', each key ends up there. An empty list gives an empty output without any request.
UniTask<UniDeleteMultiObjectsOutput> OrvanePelClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  UniDeleteMultiObjectsOutput out;
  bool have_info = false;
  for (auto& key : keys) {
    // delete_object consumes its arguments, yet the key is needed again for the result entry and
    // the bucket for the next round, so both are copied.
    std::string target = key;
    std::string space = bucket;
    auto deleted = co_await delete_object(std::move(space), std::move(target), std::nullopt,
                                          std::nullopt, false);
    if (deleted) {
      out.deleted.push_back(UniDeletedObject{.key = std::move(key), .delete_marker = false});
      // The batch has many answers but one request_info, which comes from the first delete that
      // succeeds. If a fails and b and c succeed, it is b's; if none succeeds, it stays at its
      // default.
      if (!have_info) {
        out.request_info = std::move(*deleted);
        have_info = true;
      }
    } else if (const auto* server = deleted.error().server()) {
      out.errors.push_back(
          UniDeleteError{.key = std::move(key), .code = server->code, .message = server->message});
    } else {
      // Failures without a server answer have no code to report, so code stays empty. An error
      // that is neither a server nor a client one falls back to its formatted text, so the entry
      // still carries a message.
      const auto* client = deleted.error().client();
      std::string message = client ? client->message : deleted.error().format_message();
      out.errors.push_back(
          UniDeleteError{.key = std::move(key), .code = {}, .message = std::move(message)});
    }
  }
  co_return out;
}

}  // namespace kivnativeclient_core
