// The public-cloud DeleteMultiObjects answer: the keys removed and the keys
// that could not be removed, in body order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

struct Deleted {
  std::string key;
  std::string version_id;
  bool delete_marker = false;
  std::string delete_marker_version_id;

  bool operator==(const Deleted&) const = default;
};

struct DeleteError {
  std::string key;
  std::string version_id;
  std::string code;
  std::string message;

  bool operator==(const DeleteError&) const = default;
};

struct DeleteMultiObjectsOutput {
  RequestInfo request_info;  // not read from JSON
  std::vector<Deleted> deleted;
  std::vector<DeleteError> error;

  static platform::json::Result<DeleteMultiObjectsOutput> from_json(std::string_view body);
  bool operator==(const DeleteMultiObjectsOutput&) const = default;
};

}  // namespace orv_kiv_sdk
