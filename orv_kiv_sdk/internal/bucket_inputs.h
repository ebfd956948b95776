// Inputs of the bucket operations (head, create, delete, list) with their
// describe step; the bucket operations build their requests from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"

namespace orv_kiv_sdk {

struct HeadBucketInput : BucketInputBase {
  static constexpr std::string_view kOperation = "HeadBucket";

  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

struct DeleteBucketInput : BucketInputBase {
  static constexpr std::string_view kOperation = "DeleteBucket";

  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

struct CreateBucketInput : BucketInputBase, AclFields {
  static constexpr std::string_view kOperation = "CreateBucket";

  std::string project_name;
  std::string tagging;
  std::optional<AzRedundancy> az_redundancy;
  std::optional<BucketType> bucket_type;
  std::optional<StorageClass> storage_class;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

// The account's bucket listing: no bucket, so no bucket check.
struct ListBucketsInput : GenericOptions {
  static constexpr std::string_view kOperation = "ListBuckets";

  std::string project_name;
  std::optional<BucketType> bucket_type;

  // Always "unsupported": the listing names no bucket.
  KivResult<std::string_view> bucket() const;
  // Never fails; bucket and key are empty.
  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

}  // namespace orv_kiv_sdk
