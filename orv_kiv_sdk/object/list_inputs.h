// Inputs of the bucket-level object operations: one page of a key listing, one
// page of a version listing, and the batch delete with its JSON document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

// Empty text fields and false flags are left out of the request.
struct ListObjectsType2Input : BucketInputBase {
  static constexpr std::string_view kOperation = "ListObjectsType2";

  std::string prefix;
  std::string delimiter;
  std::string encoding_type;
  std::string start_after;
  std::string continuation_token;
  // Negative means unset, because zero is sent as a limit.
  std::int64_t max_keys = -1;
  bool fetch_meta = false;
  // Becomes a header, unlike fetch_meta, which becomes a query entry.
  bool fsx_list_meta = false;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Has a key marker and a version marker where the other listing has a token. Both are passed on as
// given, without a check that they belong together.
struct ListObjectVersionsInput : BucketInputBase {
  static constexpr std::string_view kOperation = "ListObjectVersions";

  std::string prefix;
  std::string delimiter;
  std::string encoding_type;
  std::string key_marker;
  std::string version_id_marker;
  // Follows the same rule as in the key listing: 10 is sent as "10", -1 not at all.
  std::int64_t max_keys = -1;
  bool fetch_meta = false;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

struct ObjectToDelete {
  std::string key;
  std::string version_id;  // empty: the current version
};

// At least one object is required, or trans fails. There is no upper limit on the count here, and
// the version is chosen per object while the flags hold for all of them.
struct DeleteMultiObjectsInput : BucketInputBase {
  static constexpr std::string_view kOperation = "DeleteMultiObjects";

  std::vector<ObjectToDelete> objects;
  bool quiet = false;
  bool recursive = false;
  bool skip_trash = false;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk
