// Reading, replacing and deleting the tag set of an object of the client's
// bucket: the inputs, their requests and the answers.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/object_output.h"
#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/tagging.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"

namespace kiv_sdk {

struct GetObjectTaggingInput {
  std::string key;
  std::string version_id;
  StringMap headers;
  TranslatedRequest trans() const;
};

struct PutObjectTaggingInput {
  std::string key;
  std::string version_id;
  TagSet tag_set;  // the complete new set
  StringMap headers;
  KivResult<TranslatedRequest> trans() const;
};

struct DeleteObjectTaggingInput {
  std::string key;
  std::string version_id;
  StringMap headers;
  TranslatedRequest trans() const;
};

struct GetObjectTaggingOutput {
  RequestInfo request_info;
  std::string version_id;
  TagSet tag_set;

  static boost::asio::awaitable<KivResult<GetObjectTaggingOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};

using PutObjectTaggingOutput = VersionedChangeOutput;
using DeleteObjectTaggingOutput = VersionedChangeOutput;

}  // namespace kiv_sdk

namespace kiv_sdk::object {
// "tagging", then "versionId" when given.
StringMap tagging_query(const std::string& version_id);
// "object tag key cannot be empty" for the first tag without a key.
KivResult<void> check_tags(const std::vector<Tag>& tags);
// {"tagSet":{"tags":[{"key":..,"value":..}]}}, compact.
KivResult<std::string> tag_document(const TagSet& tag_set);
}  // namespace kiv_sdk::object
