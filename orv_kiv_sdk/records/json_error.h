// How the public-cloud and internal operations report a record that could not
// be read: the client error "parse json error" with the cause kind json.
#pragma once

#include "orv_kiv_sdk/error.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

// The cause text is the reader error's display form (message and position).
KivError parse_json_error(const platform::json::Error& error);

}  // namespace orv_kiv_sdk
