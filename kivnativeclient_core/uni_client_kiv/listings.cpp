// The three single-page listings: objects, object versions and unfinished
// multipart uploads; the page position travels with the caller.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/multipart_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace kivnativeclient_core {

namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

namespace {

// Listed entries carry no HTTP metadata, only the user metadata map.
ObjectMeta listed_meta(std::map<std::string, std::string> meta) {
  // The remaining fields keep their defaults, so an empty content type in a listing says nothing
  // about the stored object.
  ObjectMeta out;
  out.meta = std::move(meta);
  return out;
}

// Takes the listed record by reference: its texts move out, the record itself stays.
UniObject object_of(const std::string& bucket, orv_kiv_sdk::ListedObject&& listed) {
  UniObject object;
  // Copied from the request for each entry, since one bucket name serves the whole page.
  object.bucket = bucket;
  object.key = std::move(listed.key);
  object.etag = std::move(listed.etag);
  object.object_type = std::move(listed.type);
  object.meta = listed_meta(std::move(listed.meta));
  // Checksums are read leniently so that one bad text does not fail the page: the CRC-32C becomes
  // none and, below, the CRC-64 becomes 0.
  object.crc32c = lenient_crc32c(listed.hash_crc32c);
  object.size = listed.size;
  object.crc64 = lenient_crc64(listed.hash_crc64ecma);
  object.last_modified = listed.last_modified_time;
  object.is_dir = listed.is_dir;
  object.storage_class = listed.storage_class;
  return object;
}

// Converts the prefixes in their order. The list is taken by value, so the texts can be moved out
// of it.
std::vector<UniCommonPrefix> prefixes_of(std::vector<orv_kiv_sdk::ListedCommonPrefix> listed) {
  std::vector<UniCommonPrefix> out;
  out.reserve(listed.size());
  for (auto& entry : listed) {
    UniCommonPrefix prefix;
    prefix.prefix = std::move(entry.prefix);
    prefix.last_modified = entry.last_modified_time;
    // Only some prefixes come with content. For the others the metadata and the directory flag
    // keep their defaults.
    if (entry.content) {
      prefix.meta = std::move(entry.content->meta);
      prefix.is_dir = entry.content->is_dir;
    }
    out.push_back(std::move(prefix));
  }
  return out;
}

}  // namespace

// Fetches one page of objects and common prefixes. Nothing is remembered between calls: to go on,
// the caller passes the returned continuation token back together with the same prefix and
// delimiter.
UniTask<UniListObjectsOutput> OrvaneKivClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after, bool list_meta) {
  orv_kiv_sdk::ListObjectsType2Input input;
  // Copied, not moved, because the name is needed again after the answer to fill in each object's
  // bucket.
  input.bucket = bucket;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.continuation_token = std::move(continuation_token);
  input.start_after = std::move(start_after);
  input.max_keys = max_keys;
  // Set for every listing; the caller's list_meta flag controls only the separate field below.
  input.fetch_meta = true;
  input.fsx_list_meta = list_meta;
  auto client = rclient_;
  auto operation = kiv::list_objects_type2(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniListObjectsOutput result;
  result.objects.reserve(output->contents.size());
  for (auto& listed : output->contents)
    result.objects.push_back(object_of(bucket, std::move(listed)));
  result.common_prefixes = prefixes_of(std::move(output->common_prefixes));
  result.next_continuation_token = std::move(output->next_continuation_token);
  // This flag, not the number of objects, tells whether more follows: a page may hold few objects
  // or just prefixes and still be truncated.
  result.is_truncated = output->is_truncated;
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// Fetches one page of versions, with delete markers in a list of their own. The position is a
// pair, key marker and version id marker, because a page can end between two versions of the same
// key.
UniTask<UniListVersionsOutput> OrvaneKivClient::list_versions(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) {
  orv_kiv_sdk::ListObjectVersionsInput input;
  // Kept for later: both the versions and the delete markers are given this name after the answer.
  input.bucket = bucket;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.key_marker = std::move(key_marker);
  input.version_id_marker = std::move(version_id_marker);
  input.max_keys = max_keys;
  auto client = rclient_;
  auto operation = kiv::list_object_versions(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniListVersionsOutput result;
  result.versions.reserve(output->versions.size());
  // Built field by field instead of through object_of, since the SDK's version record is another
  // type. No CRC-32C and no directory flag are set here, unlike in the object listing.
  for (auto& listed : output->versions) {
    UniObjectVersion version;
    version.bucket = bucket;
    version.key = std::move(listed.key);
    version.version_id = std::move(listed.version_id);
    version.etag = std::move(listed.etag);
    version.object_type = std::move(listed.type);
    version.meta = listed_meta(std::move(listed.meta));
    version.size = listed.size;
    version.crc64 = lenient_crc64(listed.hash_crc64ecma);
    version.last_modified = listed.last_modified_time;
    version.is_latest = listed.is_latest;
    version.storage_class = listed.storage_class;
    result.versions.push_back(std::move(version));
  }
  // Versions and delete markers arrive as two lists. Whoever needs the full history of a key has
  // to combine them; is_latest may be set in either list.
  result.delete_markers.reserve(output->delete_markers.size());
  for (auto& listed : output->delete_markers) {
    result.delete_markers.push_back(UniDeleteMarker{.bucket = bucket,
                                                    .key = std::move(listed.key),
                                                    .version_id = std::move(listed.version_id),
                                                    .last_modified = listed.last_modified_time,
                                                    .is_latest = listed.is_latest});
  }
  // Version listings leave the prefixes' times unparsed.
  for (auto& prefix : output->common_prefixes) prefix.last_modified_time.reset();
  // Must come after the reset above, because prefixes_of copies each time into the result as it
  // finds it.
  result.common_prefixes = prefixes_of(std::move(output->common_prefixes));
  // Both markers are handed back together, ready to be passed as the next call's key_marker and
  // version_id_marker.
  result.next_key_marker = std::move(output->next_key_marker);
  result.next_version_id_marker = std::move(output->next_version_id_marker);
  result.is_truncated = output->is_truncated;
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// Fetches one page of unfinished uploads. There is no delimiter parameter, so the result has no
// common prefixes, just the uploads and the next position.
UniTask<UniListMultipartUploadsOutput> OrvaneKivClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) {
  orv_kiv_sdk::ListMultipartUploadsInput input;
  // Can be moved here, unlike in the other two listings, because the resulting entries carry no
  // bucket name.
  input.bucket = std::move(bucket);
  input.prefix = std::move(prefix);
  input.key_marker = std::move(key_marker);
  input.upload_id_marker = std::move(upload_id_marker);
  input.max_uploads = max_uploads;
  auto client = rclient_;
  auto operation = kiv::list_multipart_uploads(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniListMultipartUploadsOutput result;
  result.uploads.reserve(output->uploads.size());
  // Only the key and the upload id are kept, the pair that identifies an upload for continuing or
  // aborting it.
  for (auto& upload : output->uploads)
    result.uploads.push_back(
        UniListedUpload{.key = std::move(upload.key), .upload_id = std::move(upload.upload_id)});
  // One key can have several unfinished uploads, so the key marker alone would not fix the
  // position; the upload id marker completes it.
  result.next_key_marker = std::move(output->next_key_marker);
  result.next_upload_id_marker = std::move(output->next_upload_id_marker);
  result.is_truncated = output->is_truncated;
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

}  // namespace kivnativeclient_core
