// Rules shared by the object operations: lookup with directory semantics,
// storing a new version, metadata from request headers, the object headers
// of an answer, conditions and byte ranges.
#pragma once

#include "emulator/call.h"
#include "emulator/store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emulator {

Bucket* find_bucket(Store& store, std::string_view name);

// The current version at `key`; on an hns bucket a key without its trailing
// slash also finds the directory "key/".
const ObjectVersion* find_current(const Bucket& bucket, std::string_view key,
                                  std::string* found_key = nullptr);
// The first current object whose key starts with `prefix`, as a file-status
// answer for a folder that has no marker of its own.
const ObjectVersion* first_current_under(const Bucket& bucket, const std::string& prefix,
                                        std::string* found_key);

// The version `version_id` (empty: current, not a delete marker).
const ObjectVersion* find_version(const Bucket& bucket, std::string_view key,
                                  std::string_view version_id);

// Stores `version` as the new current version of `key`: a new version id on a
// versioned bucket, a replacement otherwise; on hns the parent directories
// appear. Keeps the memory count.
ObjectVersion& store_version(Store& store, Bucket& bucket, const std::string& key,
                             ObjectVersion version);

// Removes every version of `key`.
void erase_key(Store& store, Bucket& bucket, const std::string& key);

// Whether `data_bytes` more bytes fit in memory.
bool memory_allows(const Store& store, const ServiceConfig& config, std::uint64_t data_bytes);

// Fills data, CRCs and ETag.
void set_data(ObjectVersion& version, Content data);
std::string etag_for(std::uint64_t crc64, std::uint64_t size);

// Content headers, storage class, user metadata and tagging from the request.
// An error for a bad storage class or tagging text.
std::expected<void, ServiceError> metadata_from_request(const Call& call, ObjectVersion& version);
void set_http_headers_from_request(const Call& call, ObjectVersion& version);
void set_meta_from_request(const Call& call, ObjectVersion& version);

// The encryption headers the write carried, for the write's answer.
void add_encryption_headers(platform::http::Headers& headers, const ObjectVersion& version);

// ETag, Last-Modified, Content-Type, CRCs, version, type, metadata, ...
void add_object_headers(platform::http::Headers& headers, const ObjectVersion& version,
                        std::string_view key);

// Conditions of a read (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since) or of a copy source (the x-kiv-copy-source-if- forms).
std::optional<ServiceError> check_read_conditions(const Call& call, const ObjectVersion& version,
                                                  bool copy_source);
// A "Content-MD5" that differs from the body's digest.
std::optional<ServiceError> check_content_md5(const Call& call, std::string_view body);
// If-Match / If-None-Match and forbid-overwrite of a write to `current`.
std::optional<ServiceError> check_write_conditions(const Call& call, const ObjectVersion* current);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// nullopt: no range (or an ignored one); an error for an unsatisfiable range.
std::expected<std::optional<ByteRange>, ServiceError> parse_range(std::string_view text,
                                                                  std::uint64_t size);

std::string http_date(platform::time::UtcTime t);
std::string iso_date(platform::time::UtcTime t);

}  // namespace emulator
