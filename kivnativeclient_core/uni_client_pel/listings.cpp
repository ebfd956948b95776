// The file-space adapter's listings: files and folders of a space page by
// page, the spaces of an instance, one space, and a space's quota and usage.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_pel.h"
#include "kivnativeclient_core/uni_client_pel/convert.h"
#include "orv_pel_sdk/client/pel_client.h"

namespace kivnativeclient_core {

namespace sdk = orv_pel_sdk;
using namespace uni_client_pel;

namespace {

// Builds one listing entry from a file record, taken by value so that its strings can be moved
// out. The bucket is copied, since list_objects needs the same text for the next entry. A
// modification time too large for nanoseconds leaves last_modified unset instead of failing the
// listing.
UniObject object_of(const std::string& bucket, sdk::FileInfo file) {
  UniObject object;
  object.bucket = bucket;
  object.key = std::move(file.file_path);
  object.etag = std::move(file.etag);
  object.object_type = std::move(file.file_type);
  object.meta.meta = std::move(file.meta);
  object.crc32c = file.hash_crc32c;
  object.size = file.size;
  object.crc64 = file.hash_crc64_ecma;
  object.last_modified = time_of_millis(file.updated_at);
  object.storage_class = orv_kiv_sdk::storage_class_from_owned_text(std::move(file.storage_class));
  return object;
}

// Shared by list_namespaces and get_namespace, so a space reads the same from both. Quota and
// usage are not carried over; get_bucket_quota takes those from the same kind of record.
UniNamespace namespace_of(sdk::SpaceInfo space) {
  return UniNamespace{.instance_id = std::move(space.instance_id),
                      .space_id = std::move(space.space_id),
                      .name = std::move(space.name),
                      .owner_type = std::move(space.owner_type),
                      .owner_id = std::move(space.owner_id),
                      .meta = std::move(space.meta)};
}

}  // namespace

UniTask<UniListObjectsOutput> OrvanePelClient::list_objects(std::string bucket, std::string prefix,
                                                            std::int64_t max_keys,
                                                            std::string delimiter,
                                                            std::string continuation_token,
                                                            std::string start_after, bool) {
  // Checked before the bucket is parsed, so a call with both a bad bucket and a start_after is
  // told about start_after.
  if (!start_after.empty())
    co_return std::unexpected(unsupported_option("list_objects", "start_after"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  // Narrowed before the request is built: cut to 32 bits, 4294967297 would become a limit of 1.
  // Zero and negative values are passed on as given, unlike in list_namespaces.
  auto limit = int32_argument(max_keys, "list_objects", "max_keys");
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  sdk::ListFilesInput input;
  input.instance_id = std::move(space->instance_id);
  input.space = std::move(space->space);
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  // The marker is the next_continuation_token of the page before; empty text asks for the first
  // page.
  input.marker = std::move(continuation_token);
  input.limit = *limit;
  auto page = co_await read_client_->list_files(std::move(input));
  if (!page) co_return std::unexpected(error_of(std::move(page.error())));
  UniListObjectsOutput out;
  out.objects.reserve(page->files.size());
  // The entries are moved out one by one, so page->files must not be read after this loop.
  for (auto& file : page->files) out.objects.push_back(object_of(bucket, std::move(file)));
  out.common_prefixes.reserve(page->folders.size());
  for (auto& folder : page->folders)
    out.common_prefixes.push_back(UniCommonPrefix{
        .prefix = std::move(folder.folder), .last_modified = time_of_millis(folder.updated_at)});
  out.is_truncated = page->is_truncated;
  out.next_continuation_token = std::move(page->next_marker);
  out.request_info = request_info_of(std::move(page->request_info));
  co_return out;
}

UniTask<UniListNamespacesOutput> OrvanePelClient::list_namespaces(std::string instance_id,
                                                                  std::int64_t limit,
                                                                  std::string marker,
                                                                  std::string owner_type,
                                                                  std::string owner_id) {
  sdk::ListSpacesInput input;
  input.instance_id = std::move(instance_id);
  // Below 1 the limit stays unset: 0 sends no limit at all rather than a limit of zero, and it
  // skips the range check.
  if (limit >= 1) {
    auto checked = int32_argument(limit, "list_namespaces", "limit");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    input.limit = *checked;
  }
  // Empty text counts as not given. The field then stays unset instead of going out as an empty
  // marker or filter.
  if (!marker.empty()) input.marker = std::move(marker);
  if (!owner_type.empty()) input.owner_type = std::move(owner_type);
  if (!owner_id.empty()) input.owner_id = std::move(owner_id);
  auto page = co_await read_client_->list_spaces(std::move(input));
  if (!page) co_return std::unexpected(error_of(std::move(page.error())));
  UniListNamespacesOutput out;
  out.namespaces.reserve(page->spaces.size());
  for (auto& space : page->spaces) out.namespaces.push_back(namespace_of(std::move(space)));
  out.next_marker = std::move(page->next_marker);
  out.is_truncated = page->is_truncated;
  out.request_info = request_info_of(std::move(page->request_info));
  co_return out;
}

UniTask<UniGetNamespaceOutput> OrvanePelClient::get_namespace(std::string instance_id,
                                                              std::string space) {
  // The instance and the space arrive as separate arguments, so there is no bucket text to split
  // and no local check before the request.
  sdk::GetSpaceInput input{std::move(instance_id), std::move(space)};
  auto answer = co_await read_client_->get_space(std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return UniGetNamespaceOutput{.namespace_ = namespace_of(std::move(answer->space)),
                                  .request_info = request_info_of(std::move(answer->request_info))};
}

// Makes the same get_space request as get_namespace, but from bucket text, and keeps only the
// quota and usage parts of the answer.
UniTask<UniBucketQuotaOutput> OrvanePelClient::get_bucket_quota(std::string bucket) {
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::GetSpaceInput input{std::move(space->instance_id), std::move(space->space)};
  auto answer = co_await read_client_->get_space(std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  UniBucketQuotaOutput out;
  // Both parts are optional in the answer. A space without a quota leaves out.quota unset, which a
  // caller can tell from a quota of zero. The pair holds quota first and storage_size_quota
  // second; swapping them would still compile.
  if (auto& quota = answer->space.quota)
    out.quota = std::pair{std::move(quota->quota), std::move(quota->storage_size_quota)};
  if (auto& usage = answer->space.usage) out.usage = std::move(usage->storage_size_used);
  out.request_info = request_info_of(std::move(answer->request_info));
  co_return out;
}

}  // namespace kivnativeclient_core
