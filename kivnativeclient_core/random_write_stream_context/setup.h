// The client's default random-write context: built at client construction when
// the options carry random-write settings, with its part folder, upload
// semaphore, pool of open part files and the two background tasks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {

// The context's settings from the client and its random-write options; the
// errors of the checks that need no folder.
KivResult<ContextSettings> settings_from(const KivClient& client,
                                         const RandomWriteOptions& options);

// Builds the context and starts its background tasks.
boost::asio::awaitable<KivResult<std::shared_ptr<RandomWriteStreamContext>>> setup_context(
    std::shared_ptr<KivClient> client, RandomWriteOptions options);

// The set-up as the client construction calls it.
RandomWriteSetup default_random_write_setup();

}  // namespace kivnativeclient_core::random_write_stream_context
