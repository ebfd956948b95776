// The public-cloud ListBuckets answer with its bucket entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/records/list_objects.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

struct ListedBucket {
  std::string creation_date;  // the wire text
  std::string name;
  std::string location;
  std::string extranet_endpoint;
  std::string intranet_endpoint;
  std::string project_name;
  BucketType bucket_type = BucketType::Fns;

  bool operator==(const ListedBucket&) const = default;
};

struct ListBucketsOutput {
  RequestInfo request_info;  // not read from JSON
  std::vector<ListedBucket> buckets;
  Owner owner;

  static platform::json::Result<ListBucketsOutput> from_json(std::string_view body);
  bool operator==(const ListBucketsOutput&) const = default;
};

}  // namespace orv_kiv_sdk
