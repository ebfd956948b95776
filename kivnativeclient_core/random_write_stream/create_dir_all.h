// The creation of the random-write folder while a client is built: a
// construction-time file call, run where "USE_STD_FOR_INIT" puts those.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "kivnativeclient_core/kiv_client/client.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::random_write_stream {

// Creates `path` and every missing parent with mode 0700 (part files hold
// object data); an existing folder is no error. A failure of the call is a
// client error with the system's text.
boost::asio::awaitable<KivResult<void>> create_dir_all(ClientRuntime& runtime, std::string path);

}  // namespace kivnativeclient_core::random_write_stream
