// What every public-cloud answer carries besides its payload: the request ids,
// the response headers and the status; the last member of every output record.
#pragma once

#include <cstdint>
#include <string>

#include "orv_kiv_sdk/error.h"

namespace orv_kiv_sdk {

struct RequestInfo {
  std::string request_id;  // "x-kiv-request-id"
  std::string id2;         // "x-kiv-id-2"
  HeaderMap header;        // lower-case name -> value
  std::int64_t status_code = 0;

  bool operator==(const RequestInfo&) const = default;
};

}  // namespace orv_kiv_sdk
