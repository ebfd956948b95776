// Readers of the two listing answers (objects, object versions): the JSON
// page with its dates parsed and its user metadata decoded into maps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/records/list_objects.h"
#include "orv_kiv_sdk/records/list_versions.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk::asynchronous::object {

// Drops a leading "x-kiv-meta-" of a key, percent-decodes key and value, and
// skips a pair either of which does not decode to UTF-8; a later key wins.
std::map<std::string, std::string> user_meta_to_map(std::vector<MetaItem> items);

boost::asio::awaitable<KivResult<ListObjectsType2Output>> parse_list_objects_type2(
    platform::http::Response response, RequestInfo info);
boost::asio::awaitable<KivResult<ListObjectVersionsOutput>> parse_list_object_versions(
    platform::http::Response response, RequestInfo info);

}  // namespace orv_kiv_sdk::asynchronous::object
