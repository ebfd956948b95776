/*
 * Keeps a mutex-guarded list of files that could not be deleted, each with the quota bytes still
 * charged for it. A retry takes the whole list, unlinks the files on the blocking pool, releases
 * quota for those that are gone and puts the rest back.
 */
#include "kivnativeclient_core/random_write_stream/leftover_files.h"

#include <unistd.h>

#include <cerrno>

#include "kivnativeclient_core/common/tracing_log.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::random_write_stream {

int remove_part_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  const int error = errno;
  return error == ENOENT ? 0 : error;
}

void LeftoverFiles::add(std::string path, std::int64_t reserved_bytes) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(path), reserved_bytes});
}

boost::asio::awaitable<void> LeftoverFiles::retry(platform::async::Runtime& runtime) {
  std::vector<Entry> pending;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out keeps the mutex from being held across the co_await below, so add()
    // can go on meanwhile. Until the retry ends, size() and reserved_bytes() leave these entries
    // out.
    pending.swap(entries_);
  }
  if (pending.empty()) co_return;
  auto paths = std::make_shared<std::vector<std::string>>();
  for (const auto& entry : pending) paths->push_back(entry.path);
  // The job shares ownership of the paths, so it does not depend on this coroutine's frame.
  auto job = [paths] {
    std::vector<int> errors;
    for (const auto& path : *paths) errors.push_back(remove_part_file(path));
    return errors;
  };
  const auto handle = runtime.spawn_blocking(std::move(job));
  auto removed = co_await handle.join();
  std::vector<Entry> still_there;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Errors come back in the order of pending, so index i matches. If the task itself failed,
    // every entry is kept.
    if (removed && (*removed)[i] == 0) {
      if (pending[i].reserved > 0 && write_quota_)
        write_quota_->release(static_cast<std::uint64_t>(pending[i].reserved));
      continue;
    }
    if (removed)
      platform::log::debug(common::common_target(),
                           "[part_data] remove of left-over file {} failed again, {}",
                           pending[i].path, platform::text::os_error_text((*removed)[i]));
    still_there.push_back(std::move(pending[i]));
  }
  if (still_there.empty()) co_return;
  std::lock_guard lock(mutex_);
  for (auto& entry : still_there) entries_.push_back(std::move(entry));
}

std::size_t LeftoverFiles::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::int64_t LeftoverFiles::reserved_bytes() const {
  std::lock_guard lock(mutex_);
  std::int64_t total = 0;
  for (const auto& entry : entries_) total += entry.reserved;
  return total;
}

}  // namespace kivnativeclient_core::random_write_stream
