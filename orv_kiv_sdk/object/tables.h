// Built-in tables of the public-cloud SDK: operation groups that switch request
// behaviour (retries, CRC of bodies, automatic content type), the headers a
// caller may not set, and the region endpoint tables.
#pragma once

#include "orv_kiv_sdk/object/static_text_map.h"

namespace orv_kiv_sdk::object {

// Operations not repeated after a network failure or HTTP 408: a first attempt
// may already have taken effect.
extern const StaticTextMap NON_IDEMPOTENT_OPERATIONS;
// Operations whose body is the caller's stream, which can be sent only once.
extern const StaticTextMap STREAM_BODY_OPERATIONS;
// Operations that upload object data.
extern const StaticTextMap UPLOAD_OPERATIONS;
// Operations that create an object and so get a content type from the key.
extern const StaticTextMap AUTO_CONTENT_TYPE_OPERATIONS;
// Lower-case names of headers that a request's extra headers may not set.
extern const StaticTextMap RESERVED_HEADERS;

// Region -> HTTPS URL (scheme and host) of the data endpoint.
extern const StaticTextMap REGION_ENDPOINTS;
// Region -> HTTPS URL of the control endpoint.
extern const StaticTextMap REGION_CONTROL_ENDPOINTS;
// Hosts of the S3-compatible interface, public and internal network, which are
// refused as endpoints.
extern const StaticTextMap S3_COMPATIBLE_HOSTS;

}  // namespace orv_kiv_sdk::object
