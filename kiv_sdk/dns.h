// The host-name resolver of the internal SDK's HTTP client: every connection
// attempt asks the system afresh (hosts file and name servers), no cache.
#pragma once

#include "platform/http/resolver.h"

namespace kiv_sdk::dns {

using SystemResolver = platform::http::SystemResolver;

}  // namespace kiv_sdk::dns
