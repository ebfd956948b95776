// Readers of the JSON answers of file status, object tagging and the batch
// delete, whose records live with the other service records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/records/delete_objects.h"
#include "orv_kiv_sdk/records/file_status.h"
#include "orv_kiv_sdk/records/tagging.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk::asynchronous::object {

// The "LastModified" text is taken out and parsed (RFC 3339) into
// `last_modified_time`.
boost::asio::awaitable<KivResult<GetFileStatusOutput>> parse_get_file_status(
    platform::http::Response response, RequestInfo info);
// Keys that could not be deleted are data in `error`, not a failure.
boost::asio::awaitable<KivResult<DeleteMultiObjectsOutput>> parse_delete_multi_objects(
    platform::http::Response response, RequestInfo info);
boost::asio::awaitable<KivResult<GetObjectTaggingOutput>> parse_get_object_tagging(
    platform::http::Response response, RequestInfo info);

}  // namespace orv_kiv_sdk::asynchronous::object
