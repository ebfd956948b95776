/*
 * Maps two texts to a folder named by their digest and creates or removes such folders while other
 * streams may be doing the same. The file system work is done by plain blocking functions that
 * return 0 or an errno value; the coroutines run the creating one on the runtime's blocking pool
 * and turn its result into a KivResult.
 */
#include "kivnativeclient_core/common/hashed_folder.h"

#include "platform/crypto/hex.h"
#include "platform/crypto/sha256.h"
#include "platform/text/os_error.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace kivnativeclient_core::common {
namespace {
// Bounds the retry in make_private_folders: a dangling symbolic link makes mkdir report EEXIST and
// stat ENOENT every time, and would otherwise loop forever.
constexpr int kMakeAttempts = 8;
}  // namespace

int make_private_folders(const std::string& path) {
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(path)) {
    prefix /= part;
    // A trailing slash yields an empty last part, which names no further folder.
    if (part.empty()) continue;
    // An empty staging folder may be removed by another stream between our
    // mkdir finding it and our check of it: then it is made again.
    for (int attempt = 1;; ++attempt) {
      if (::mkdir(prefix.c_str(), 0700) == 0) break;
      const int error = errno;
      if (error != EEXIST) return error;
      struct stat info {};
      if (::stat(prefix.c_str(), &info) == 0) {
        // Something exists under this name but cannot hold the folders below it.
        if (!S_ISDIR(info.st_mode)) return ENOTDIR;
        break;
      }
      if (errno != ENOENT || attempt == kMakeAttempts) return errno;
    }
  }
  return 0;
}

int remove_folder_if_empty(const std::string& folder) {
  // rmdir refuses a folder with entries, so checking and removing are one step and a file added
  // meanwhile is not lost.
  if (::rmdir(folder.c_str()) == 0) return 0;
  const int error = errno;
  // Not empty: another file (of this stream or another of the same object)
  // still lives there. Missing: someone else removed it first.
  if (error == ENOTEMPTY || error == EEXIST || error == ENOENT || error == EBUSY) return 0;
  return error;
}

std::string hashed_folder_path(std::string_view base, std::string_view first,
                               std::string_view second) {
  platform::crypto::Sha256 digest;
  digest.update(first);
  digest.update(second);
  // 64 hex digits, split into 2 for the first level and 62 for the second.
  const std::string hex = platform::crypto::hex_lower(digest.finish());
  return fmt::format("{}/{}/{}", base, std::string_view(hex).substr(0, 2),
                     std::string_view(hex).substr(2));
}

boost::asio::awaitable<KivResult<std::string>> create_hashed_folder(
    platform::async::Runtime& runtime, std::string base, std::string first, std::string second) {
  std::string folder = hashed_folder_path(base, first, second);
  auto made = co_await create_private_folders(runtime, folder);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return folder;
}

boost::asio::awaitable<KivResult<void>> create_private_folders(platform::async::Runtime& runtime,
                                                               std::string path) {
  // The job owns its copy of the path, as it runs on another thread.
  auto job = [path = std::move(path)]() -> int { return make_private_folders(path); };
  const auto handle = runtime.spawn_blocking(std::move(job));
  const auto made = co_await handle.join();
  // A failed join means there is no errno value to report, unlike a nonzero result below.
  if (!made) co_return std::unexpected(KivError::client_error("background task failed"));
  if (*made != 0) {
    co_return std::unexpected(KivError::client_error(platform::text::os_error_text(*made)));
  }
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core::common
