// The last two steps that complete a request inside a send attempt: a content
// type derived from the key's extension for uploads, and the request URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk::internal {

// Adds "Content-Type" from the MIME table when the switch is on, the
// operation creates an object and the caller set none.
void set_content_type_from_key(std::string_view operation, std::string_view key,
                               RequestStringMap& header, bool auto_recognize_content_type);

template <class Body>
void auto_set_content_type(HttpRequest<Body>& request, bool auto_recognize_content_type) {
  set_content_type_from_key(request.operation, request.key, request.header,
                            auto_recognize_content_type);
}

// Scheme, virtual host, encoded key and query. Query names are encoded like the
// values (which the signer has encoded already), so no name can add a
// parameter or a fragment. A bucket that goes into the host must keep to the
// bucket-name rule.
KivResult<std::string> request_url(const config::ClientConfig& config, std::string_view bucket,
                                   std::string_view key,
                                   const std::optional<RequestStringMap>& query);

template <class Body>
KivResult<std::string> build_request_url(const HttpRequest<Body>& request,
                                         const config::ClientConfig& config) {
  return request_url(config, request.bucket, request.key, request.query);
}

}  // namespace orv_kiv_sdk::internal
