// Reading the data of an object write: into memory, or with a data folder
// into a file that is mapped and unlinked, so large objects live on disk.
#pragma once

#include "emulator/call.h"
#include "platform/bytes/bytes.h"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace emulator {

boost::asio::awaitable<std::expected<platform::bytes::Bytes, ServiceError>> read_object_data(
    Call& call);

}  // namespace emulator
