// The changes that send no object data: server-side copy, rename of an object
// or a folder, metadata replacement, and symbolic links.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

namespace {

// Exact texts only; anything else sends no directive.
std::optional<orv_kiv_sdk::MetadataDirective> sdk_directive(std::string_view text) {
  if (text == "COPY") return orv_kiv_sdk::MetadataDirective::COPY;
  if (text == "REPLACE") return orv_kiv_sdk::MetadataDirective::REPLACE;
  if (text == "REPLACE_NEW") return orv_kiv_sdk::MetadataDirective::REPLACE_NEW;
  return std::nullopt;
}

// Overload for the typed directive, which always yields a value, unlike the text overload above.
// ReplaceNew leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
orv_kiv_sdk::MetadataDirective sdk_directive(MetadataDirective directive) {
  switch (directive) {
    case MetadataDirective::Copy:
      return orv_kiv_sdk::MetadataDirective::COPY;
    case MetadataDirective::Replace:
      return orv_kiv_sdk::MetadataDirective::REPLACE;
    case MetadataDirective::ReplaceNew:
      break;
  }
  return orv_kiv_sdk::MetadataDirective::REPLACE_NEW;
}

}  // namespace

// The request is assembled in steps on one input: directive, write options, source condition,
// source key, then metadata. The helpers move from write_options and meta, so neither may be read
// after being handed over.
UniTask<UniCopyObjectOutput> OrvaneKivClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) {
  auto input = orv_kiv_sdk::CopyObjectInput::make(std::move(bucket), std::move(key),
                                                  std::move(src_bucket), std::move(src_key));
  // An unknown text such as "copy" in lower case yields nullopt here, which leaves the directive
  // unset rather than failing the call.
  if (meta_directive) input.metadata_directive = sdk_directive(*meta_directive);
  apply_put_options(input, std::move(write_options));
  // This condition is tested against the source object. It arrives as its own argument, apart from
  // the conditions in write_options, which concern the object being written.
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  apply_copy_source_ssec(input, src_sse);
  apply_meta(input, std::move(meta));
  auto client = wclient_;
  auto operation = kiv::copy_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return UniCopyObjectOutput{.etag = std::move(output->etag),
                                .request_info = request_info_of(std::move(output->request_info))};
}

// Both keys lie in the same bucket, since the input has room for one bucket here. The two flags
// are copied as given, false included.
UniTask<UniRequestInfo> OrvaneKivClient::rename_object(std::string bucket, std::string key,
                                                       std::string new_key, bool recursive_mkdir,
                                                       bool forbid_overwrite) {
  orv_kiv_sdk::RenameObjectInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.new_key = std::move(new_key);
  input.recursive_mkdir = recursive_mkdir;
  input.forbid_overwrite = forbid_overwrite;
  auto client = wclient_;
  auto operation = kiv::rename_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

// Both keys pass through untouched: a trailing slash is neither added nor checked, so the caller
// must give the folder's key in the form the bucket holds it. No child is listed or renamed from
// here.
UniTask<UniRequestInfo> OrvaneKivClient::rename_folder(std::string bucket, std::string key,
                                                       std::string new_key, bool recursive_mkdir,
                                                       bool forbid_overwrite) {
  // One rename of the folder's own key; the bucket's kind is the caller's concern.
  auto operation = rename_object(std::move(bucket), std::move(key), std::move(new_key),
                                 recursive_mkdir, forbid_overwrite);
  // The result is handed on whole, error or success, because rename_object has already converted
  // the SDK's answer.
  auto result = co_await std::move(operation);
  co_return result;
}

// The header fields and the user metadata map are taken from meta as they stand, whether or not
// the caller filled them. Only the version, the expiry and the directive get a presence check.
UniTask<UniRequestInfo> OrvaneKivClient::set_object_meta(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         ObjectMeta meta) {
  auto input = orv_kiv_sdk::SetObjectMetaInput::make(std::move(bucket), std::move(key));
  if (version_id) input.version_id = std::move(*version_id);
  input.cache_control = std::move(meta.cache_control);
  input.content_disposition = std::move(meta.content_disposition);
  input.content_encoding = std::move(meta.content_encoding);
  input.content_language = std::move(meta.content_language);
  input.content_type = std::move(meta.content_type);
  input.meta = std::move(meta.meta);
  if (meta.expires) input.expires = meta.expires;
  // An unset directive becomes ReplaceNew, so this request carries a directive in every case.
  input.metadata_directive =
      sdk_directive(meta.metadata_directive.value_or(MetadataDirective::ReplaceNew));
  auto client = wclient_;
  auto operation = kiv::set_object_meta(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

// Checks the options first, so a refused call builds no input and sends nothing. The link and its
// target may lie in different buckets, which is why the target bucket is set separately from the
// target key.
UniTask<UniRequestInfo> OrvaneKivClient::put_symlink(std::string bucket, std::string key,
                                                     std::string target_bucket,
                                                     std::string target_key,
                                                     WriteOptions write_options,
                                                     std::optional<ObjectMeta> meta) {
  // Encryption or a condition is refused rather than dropped, because the caller would otherwise
  // get a link written without what was asked for and not know it.
  if (write_options.sse || write_options.if_match)
    co_return std::unexpected(
        unsupported("put_symlink::sse|if_match is not supported for kiv client"));
  auto input =
      orv_kiv_sdk::PutSymlinkInput::make(std::move(bucket), std::move(key), std::move(target_key));
  input.symlink_target_bucket = std::move(target_bucket);
  // Only the content type is moved out here. The rest of write_options must stay intact for the
  // next two statements.
  if (write_options.content_type) input.content_type = std::move(*write_options.content_type);
  // Passed without a move because forbid_overwrite is still read from write_options on the next
  // line.
  apply_class_and_acl(input, write_options);
  input.forbid_overwrite = write_options.forbid_overwrite;
  apply_meta(input, std::move(meta));
  auto client = wclient_;
  auto operation = kiv::put_symlink(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return request_info_of(std::move(output->request_info));
}

// Returns where the link points, with the time from the same answer. The target itself is not
// fetched, so a result does not prove that it exists.
UniTask<UniGetSymlinkOutput> OrvaneKivClient::get_symlink(std::string bucket, std::string key) {
  orv_kiv_sdk::GetSymlinkInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  auto client = rclient_;
  auto operation = kiv::get_symlink(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return UniGetSymlinkOutput{.target_bucket = std::move(output->symlink_target_bucket),
                                .target_key = std::move(output->symlink_target_key),
                                .last_modified = output->last_modified,
                                .request_info = request_info_of(std::move(output->request_info))};
}

}  // namespace kivnativeclient_core
