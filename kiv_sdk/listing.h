// Listing the objects of the client's bucket, one page per request: the
// request of a page, the answer read from its JSON document with the listed
// user metadata decoded, and the merging of pages when the client pages itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/records/list_versions.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"

namespace kiv_sdk {

struct ListObjectsType2Input {
  std::string prefix;
  std::string delimiter;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = -1;  // negative: not sent
  bool single_page = false;
  bool null_delimiter = false;
  bool fetch_meta = false;

  TranslatedRequest trans() const;
};

boost::asio::awaitable<KivResult<ListObjectsType2Output>> parse_list_objects_type2(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);

struct ListObjectVersionsInput {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = -1;  // negative: not sent
  bool fetch_meta = false;

  TranslatedRequest trans() const;
};

boost::asio::awaitable<KivResult<ListObjectVersionsOutput>> parse_list_object_versions(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);

// Adds a page to the pages so far; the first page is taken whole.
void merge_page(std::optional<ListObjectsType2Output>& merged, ListObjectsType2Output page);

}  // namespace kiv_sdk

namespace kiv_sdk::object {
// Listed metadata pairs: "x-kiv-meta-" cut off, percent-decoded, the key
// lower-cased; a pair that does not decode to UTF-8 is left out.
StringMap user_meta_map(std::optional<std::vector<MetaItem>> items);
}  // namespace kiv_sdk::object
