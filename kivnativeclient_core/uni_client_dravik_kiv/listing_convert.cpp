/*
 * Turns the SDK's listing entries into core records, moving the texts out of entry lists it takes
 * by value. The three converters share one shape: the date is parsed first, and its error ends the
 * call and drops the records already built, so a caller gets a whole page or none. The checksum
 * and storage class go through parsers that report no error here. Entry order is kept, and nothing
 * is shared between calls.
 */
#include "kivnativeclient_core/uni_client_dravik_kiv/listing_convert.h"

#include <utility>

#include "kiv_sdk/object.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

namespace {

// A missing class is looked up as an empty text, so both give the same result.
std::optional<orv_kiv_sdk::StorageClass> listed_storage_class(
    const std::optional<std::string>& text) {
  return orv_kiv_sdk::storage_class_from_text(text.value_or(""));
}

// The parser takes a listed object, not a version entry, so the text is lent to it inside an
// otherwise default one.
std::uint64_t listed_crc64(std::string text) {
  kiv_sdk::ListedObject probe;
  probe.hash_crc64ecma = std::move(text);
  return kiv_sdk::object::parse_u64_text(probe);
}

}  // namespace

KivResult<std::vector<UniObject>> convert_listed_object(std::vector<kiv_sdk::ListedObject> entries,
                                                        const std::string& bucket) {
  std::vector<UniObject> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    auto last_modified = listed_date(entry.last_modified);
    if (!last_modified) return std::unexpected(std::move(last_modified.error()));
    UniObject object;
    object.bucket = bucket;
    // Both parsers take the whole entry, so they run before any of its fields is moved out below.
    object.crc64 = kiv_sdk::object::parse_u64_text(entry);
    object.crc32c = kiv_sdk::object::parse_u32_text(entry);
    object.key = std::move(entry.key);
    object.etag = std::move(entry.etag);
    object.size = entry.size;
    object.last_modified = *last_modified;
    object.storage_class = listed_storage_class(entry.storage_class);
    object.meta.meta = std::move(entry.meta);
    out.push_back(std::move(object));
  }
  return out;
}

KivResult<std::vector<UniObjectVersion>> convert_listed_version(
    std::vector<kiv_sdk::ListedObjectVersion> entries, const std::string& bucket) {
  std::vector<UniObjectVersion> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    auto last_modified = listed_date(entry.last_modified);
    if (!last_modified) return std::unexpected(std::move(last_modified.error()));
    UniObjectVersion version;
    version.bucket = bucket;
    version.key = std::move(entry.key);
    version.version_id = std::move(entry.version_id);
    version.etag = std::move(entry.etag);
    version.size = entry.size;
    // The CRC-64 is the one checksum filled for a version; its crc32c stays unset.
    version.crc64 = listed_crc64(std::move(entry.hash_crc64ecma));
    version.last_modified = *last_modified;
    version.is_latest = entry.is_latest;
    version.storage_class = listed_storage_class(entry.storage_class);
    version.meta.meta = std::move(entry.meta);
    out.push_back(std::move(version));
  }
  return out;
}

KivResult<std::vector<UniDeleteMarker>> convert_delete_marker(
    std::vector<kiv_sdk::ListedDeleteMarker> entries, const std::string& bucket) {
  std::vector<UniDeleteMarker> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    auto last_modified = listed_date(entry.last_modified);
    if (!last_modified) return std::unexpected(std::move(last_modified.error()));
    // A marker has no content, so there is no size, checksum or metadata to carry over.
    out.push_back(UniDeleteMarker{.bucket = bucket,
                                  .key = std::move(entry.key),
                                  .version_id = std::move(entry.version_id),
                                  .last_modified = *last_modified,
                                  .is_latest = entry.is_latest});
  }
  return out;
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
