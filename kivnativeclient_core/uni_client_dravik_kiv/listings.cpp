// The two listing methods: one page of objects, one page of object versions.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/listing_convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

namespace {

// Order and repeats are kept, and an empty list gives an empty result.
std::vector<UniCommonPrefix> prefixes_of(std::vector<std::string> prefixes) {
  std::vector<UniCommonPrefix> out;
  out.reserve(prefixes.size());
  for (auto& prefix : prefixes) out.push_back(UniCommonPrefix{.prefix = std::move(prefix)});
  return out;
}

}  // namespace

// One call fetches one page; to go on, the caller passes the next_continuation_token of a
// truncated page back in. The unnamed last flag is ignored, so both of its values send the same
// request.
UniTask<UniListObjectsOutput> DravikKivClient::list_objects(std::string bucket, std::string prefix,
                                                            std::int64_t max_keys,
                                                            std::string delimiter,
                                                            std::string continuation_token,
                                                            std::string start_after, bool) {
  // The bucket is copied here, not moved, because the conversion below writes it into each object.
  auto client = co_await sdk_client(*rclient_, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::ListObjectsType2Input input;
  // This has to be read before the delimiter is moved away two lines down. An empty delimiter sets
  // the flag; a delimiter such as "/" leaves it false.
  input.null_delimiter = delimiter.empty();
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.start_after = std::move(start_after);
  input.continuation_token = std::move(continuation_token);
  input.max_keys = max_keys;
  input.single_page = true;
  auto output = co_await (*client)->list_objects_type2(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // One entry with an unreadable date fails the call here, although the service answered the
  // listing.
  auto objects = convert_listed_object(std::move(output->objects), bucket);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  UniListObjectsOutput result;
  result.objects = std::move(*objects);
  // An answer without a prefix list counts as one with no prefixes.
  result.common_prefixes =
      prefixes_of(std::move(output->common_prefix).value_or(std::vector<std::string>{}));
  result.next_continuation_token = std::move(output->next_continuation_token);
  result.is_truncated = output->is_truncated;
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

// A position is a key marker together with a version id marker, because one key can have many
// versions. Continue with both "next" values of a truncated page; the key alone does not say which
// version came last.
UniTask<UniListVersionsOutput> DravikKivClient::list_versions(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) {
  auto client = co_await sdk_client(*rclient_, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::ListObjectVersionsInput input;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.key_marker = std::move(key_marker);
  input.version_id_marker = std::move(version_id_marker);
  input.max_keys = max_keys;
  // Version listings ask for the metadata on each call; list_objects sets no such field.
  input.fetch_meta = true;
  auto output = co_await (*client)->list_object_versions(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto versions = convert_listed_version(std::move(output->objects), bucket);
  if (!versions) co_return std::unexpected(std::move(versions.error()));
  // Versions and delete markers arrive as separate lists and stay separate. A bad date in either
  // fails the page, so no half-filled result is returned.
  auto markers = convert_delete_marker(std::move(output->delete_markers), bucket);
  if (!markers) co_return std::unexpected(std::move(markers.error()));
  UniListVersionsOutput result;
  result.versions = std::move(*versions);
  result.delete_markers = std::move(*markers);
  result.common_prefixes = prefixes_of(std::move(output->common_prefix));
  result.is_truncated = output->is_truncated;
  // The "next" members name the position after this page; the plain markers
  // and "startAfter" repeat the request's own position.
  result.next_key_marker = std::move(output->next_key_marker);
  result.next_version_id_marker = std::move(output->next_version_id_marker);
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

}  // namespace kivnativeclient_core
