// Rules shared by the internal store's object operations: metadata from the
// request headers, the object headers of an answer, write conditions and the
// tag text of "x-kiv-tagging".
#pragma once

#include "emulator/internal/store_call.h"
#include "emulator/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace emulator::internal {

// Content headers, "X-Kiv-User-Data", "x-kiv-directory", user metadata and
// the tags of "x-kiv-tagging"; an error for a malformed tag text.
std::expected<void, StoreError> metadata_from_request(const Call& call, ObjectVersion& version);
// Only the content headers and the user metadata (a metadata update).
void replace_http_metadata(const Call& call, ObjectVersion& version);

// ETag, Last-Modified, Content-Type, both CRCs, version, storage class,
// object type, the stored content headers and the "x-kiv-meta-" headers.
void add_object_headers(platform::http::Headers& headers, const ObjectVersion& version);

// "x-kiv-if-match" and "x-kiv-forbid-overwrite" of a write to `current`.
std::optional<StoreError> check_write_conditions(const Call& call, const ObjectVersion* current);
// An "x-kiv-if-match" (or, for a copy source, "x-kiv-copy-source-if-match")
// that the entity tag does not meet.
std::optional<StoreError> check_if_match(const Call& call, std::string_view header,
                                         const ObjectVersion& version);
// A "Content-MD5" that differs from the body's digest.
std::optional<StoreError> check_content_md5(const Call& call, std::string_view body);

// Whether `more` bytes of object data still fit.
bool memory_allows(Call& call, std::uint64_t more);
StoreError memory_exhausted();

bool etags_equal(std::string_view a, std::string_view b);

}  // namespace emulator::internal
