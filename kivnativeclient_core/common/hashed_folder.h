// The per-object local folder under which staged write parts and random-write
// part files live, spread over 256 first-level folders by a digest.
#pragma once

#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace kivnativeclient_core::common {

// "{base}/{h[0..2]}/{h[2..64]}" where h is the lower-case hex SHA-256 of first
// followed directly by second.
std::string hashed_folder_path(std::string_view base, std::string_view first,
                               std::string_view second);

// Makes sure that folder exists, creating every missing folder with mode 0700,
// on the runtime's blocking pool; the path, or a client error with the system's
// text.
boost::asio::awaitable<KivResult<std::string>> create_hashed_folder(
    platform::async::Runtime& runtime, std::string base, std::string first, std::string second);

// Creates `path` and every missing parent, here and now; the folders made are
// private to the user (0700), since they hold object data. Returns 0 or an
// errno value (ENOTDIR for something other than a folder in the way).
int make_private_folders(const std::string& path);

// Removes `folder` when it is empty, on the calling thread; a folder that is
// not empty, or already gone, stays as it is and counts as done. Returns 0 or
// an errno value.
int remove_folder_if_empty(const std::string& folder);

// Creates `path` and its missing parents with mode 0700 on the blocking pool;
// a client error with the system's text, or "background task failed".
boost::asio::awaitable<KivResult<void>> create_private_folders(platform::async::Runtime& runtime,
                                                               std::string path);

}  // namespace kivnativeclient_core::common
