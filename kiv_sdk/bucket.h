// The head of a named bucket: whether it exists and its properties, all from
// the answer headers.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/reader.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"

namespace kiv_sdk {

struct HeadBucketInput {
  std::string bucket;
  StringMap headers;
  TranslatedRequest trans() const;
};

struct HeadBucketOutput {
  RequestInfo request_info;
  std::string name;
  std::string location;
  std::string region;
  std::string storage_class;  // "STANDARD" when the answer names none
  std::string az_redundancy;
  std::string project_name;
  std::string bucket_type;

  static boost::asio::awaitable<KivResult<HeadBucketOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};

}  // namespace kiv_sdk
