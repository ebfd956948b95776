// The making of one internal SDK client for a bucket: its configuration from
// the set's settings and authentication, then its transport (fixed endpoint,
// static addresses or discovery), and for the token-exchange mode the first
// exchange of the identity token for access keys.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/config.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/client_set.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/credentials.h"
#include "orv_kiv_sdk/error.h"

namespace kiv_sdk {
class InternalKivClient;
}

namespace kivnativeclient_core::uni_client_dravik_kiv {

// Endpoint or discovery settings; "endpoint is None" for an endpoint mode
// without endpoint. A "https://" or "http://" prefix (lower case) sets the scheme.
KivResult<void> apply_endpoint(kiv_sdk::config::ClientConfig& config,
                               const DravikKivEndpoint& endpoint);

// The complete configuration of one SDK client (the bucket goes to the client).
KivResult<kiv_sdk::config::ClientConfig> bucket_config(const SetSettings& settings,
                                                       const SdkAuth& auth);

// Nothing half-built survives a failure.
boost::asio::awaitable<KivResult<std::shared_ptr<kiv_sdk::InternalKivClient>>> build_sdk_client(
    const SetSettings& settings, std::string bucket, AuthSnapshot snapshot);

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
