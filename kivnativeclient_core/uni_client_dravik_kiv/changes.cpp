// The changes that send no object data: copy inside one bucket, rename as a
// copy followed by a delete, and the replacement of an object's metadata.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

namespace {

// Turns down options that the copy would otherwise drop without a word. Values that ask for
// nothing special pass: no storage class or "STANDARD", no directive or "COPY". The checks run in
// order and the first one that fails sets the error, so a call with several unsupported options
// hears of one at a time.
KivResult<void> check_copy(const std::string& bucket, const std::string& src_bucket,
                           const std::optional<std::string>& meta_directive,
                           const WriteOptions& options, const std::optional<Sse>& src_sse) {
  if (options.storage_class && *options.storage_class != "STANDARD")
    return std::unexpected(unsupported_option("copy_object", "storage_class"));
  if (meta_directive && *meta_directive != "COPY")
    return std::unexpected(unsupported_option("copy_object", "meta_directive"));
  // Both encryption options share one error, so the message does not tell which of them was set.
  if (options.sse || src_sse)
    return std::unexpected(unsupported_option("copy_object", "sse|src_sse"));
  // An empty source bucket means the target's own bucket.
  if (!src_bucket.empty() && src_bucket != bucket)
    return orv_kiv_sdk::fail("copy_object::src_bucket must be equal to bucket");
  return {};
}

}  // namespace

UniTask<UniCopyObjectOutput> DravikKivClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) {
  // Runs ahead of the client lookup, so a refused copy neither creates a client nor sends a
  // request. It must also stay ahead of the moves below, since it reads the arguments by
  // reference.
  if (auto checked = check_copy(bucket, src_bucket, meta_directive, write_options, src_sse);
      !checked)
    co_return std::unexpected(std::move(checked.error()));
  // The input is given the two keys but no bucket; the bucket is settled by which client sends it.
  // The source bucket is not passed on either, so check_copy has to have ruled out a different
  // one.
  kiv_sdk::CopyObjectInput input;
  input.key = std::move(key);
  input.src_key = std::move(src_key);
  if (auto acl = apply_canned_acl(input.headers, write_options.canned_acl); !acl)
    co_return std::unexpected(std::move(acl.error()));
  auto client = co_await sdk_client(*wclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Set before the metadata is looked at, because the type from the write options wins:
  // "text/plain" here and "text/html" in meta gives "text/plain". If this one is absent or empty,
  // the one in meta is used.
  if (write_options.content_type) input.content_type = std::move(*write_options.content_type);
  input.forbid_overwrite = write_options.forbid_overwrite;
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  if (write_options.if_match) input.if_match = std::move(*write_options.if_match);
  if (meta) {
    // Only these fields of the metadata travel with a copy.
    input.content_disposition = std::move(meta->content_disposition);
    if (input.content_type.empty()) input.content_type = std::move(meta->content_type);
    input.meta = std::move(meta->meta);
  }
  auto output = co_await (*client)->copy_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return UniCopyObjectOutput{.etag = {}, .request_info = request_info_of(output->request_info)};
}

// Copies first and deletes second, so that a copy that fails leaves the old key untouched.
UniTask<UniRequestInfo> DravikKivClient::rename_object(std::string bucket, std::string key,
                                                       std::string new_key, bool recursive_mkdir,
                                                       bool forbid_overwrite) {
  if (recursive_mkdir)
    co_return std::unexpected(unsupported_option("rename_object", "recursive_mkdir"));
  WriteOptions options;
  options.forbid_overwrite = forbid_overwrite;
  // The bucket and the old key are copied into this call, not moved, because the delete below
  // needs them again; new_key has its last use here.
  auto copied = co_await copy_object(bucket, std::move(new_key), bucket, key, std::nullopt,
                                     std::nullopt, std::move(options), std::nullopt, std::nullopt);
  // Returning here is what keeps the delete from running when no copy was made.
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // Not atomic: a failed delete leaves both keys in place.
  auto deleted =
      co_await delete_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt, false);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The request info of the delete is dropped; the caller gets the one from the copy.
  co_return std::move(copied->request_info);
}

UniTask<UniRequestInfo> DravikKivClient::set_object_meta(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         ObjectMeta meta) {
  if (meta.metadata_directive)
    co_return std::unexpected(unsupported_option("set_object_meta", "metadata_directive"));
  // The bucket is copied here because, unlike in copy_object, it is also needed for the input
  // below.
  auto client = co_await sdk_client(*wclient_, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::SetObjectMetaInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  // An absent version and an empty one end up as the same request.
  input.version_id = std::move(version_id).value_or("");
  input.cache_control = std::move(meta.cache_control);
  input.content_disposition = std::move(meta.content_disposition);
  input.content_encoding = std::move(meta.content_encoding);
  input.content_language = std::move(meta.content_language);
  input.content_type = std::move(meta.content_type);
  input.meta = std::move(meta.meta);
  input.expires = meta.expires;
  auto output = co_await (*client)->set_object_meta(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(output->request_info);
}

}  // namespace kivnativeclient_core
