// Process-wide tables from 64-bit handles to live native objects (clients and
// the five stream kinds), each behind its own poisonable lock held only for one
// map operation, and the two handle counters (clients; all streams) from 1.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivnativeclient_core/common/poison_mutex.h"
#include "kivnativeclient_jni/kiv_client/native_error.h"

namespace kivnativeclient_jni::kiv_client {

enum class RegistryKind {
  Client,
  ReadStream,
  WriteStream,
  ListStream,
  ListVersionStream,
  WalkStream
};

struct RegistryMessages {
  std::string_view invalid_handle;
  std::string_view not_found;
  std::string_view poisoned;
};

const RegistryMessages& registry_messages(RegistryKind kind);

inline constexpr std::string_view kPendingUploadLockPoisoned = "pending upload lock poisoned";

// Hands out handles by fetch-and-add; the value before the addition is the handle.
class HandleCounter {
 public:
  std::int64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> next_{1};
};

HandleCounter& client_handle_counter();
HandleCounter& stream_handle_counter();

template <class T>
class HandleRegistry {
 public:
  struct Entry {
    std::shared_ptr<T> value;
    // Handle of the client that opened a stream; 0 in the client registry.
    std::int64_t owner = 0;
  };

  explicit HandleRegistry(RegistryKind kind) : messages_(registry_messages(kind)) {}

  // Takes a handle from `counter` before locking, so a failed registration still
  // uses its number up; on failure the value is released.
  std::expected<std::int64_t, NativeErrorInfo> insert(HandleCounter& counter,
                                                      std::shared_ptr<T> value,
                                                      std::int64_t owner = 0) {
    const std::int64_t handle = counter.take();
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(poisoned());
    entries_.insert_or_assign(handle, Entry{std::move(value), owner});
    return handle;
  }

  std::expected<std::shared_ptr<T>, NativeErrorInfo> lookup(std::int64_t handle) {
    auto entry = lookup_entry(handle);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return std::move(entry->value);
  }

  // The value with the handle of the client that opened it.
  std::expected<Entry, NativeErrorInfo> lookup_entry(std::int64_t handle) {
    if (handle < 1)
      return std::unexpected(NativeErrorInfo::local(std::string(messages_.invalid_handle)));
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(poisoned());
    auto it = entries_.find(handle);
    if (it == entries_.end()) {
      return std::unexpected(NativeErrorInfo::local(std::string(messages_.not_found)));
    }
    return it->second;
  }

  // The removed value, or nullptr when the handle is below 1 or not registered.
  std::expected<std::shared_ptr<T>, NativeErrorInfo> remove(std::int64_t handle) {
    if (handle < 1) return std::shared_ptr<T>();
    std::shared_ptr<T> removed;
    {
      auto guard = mutex_.lock();
      if (!guard) return std::unexpected(poisoned());
      auto it = entries_.find(handle);
      if (it == entries_.end()) return std::shared_ptr<T>();
      removed = std::move(it->second.value);
      entries_.erase(it);
    }
    return removed;
  }

  // Takes out every entry opened by `owner` (the client destroy), handle order kept.
  std::expected<std::vector<std::pair<std::int64_t, std::shared_ptr<T>>>, NativeErrorInfo>
  take_owned_by(std::int64_t owner) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<T>>> taken;
    auto guard = mutex_.lock();
    if (!guard) return std::unexpected(poisoned());
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner) {
        taken.emplace_back(it->first, std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(taken.begin(), taken.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return taken;
  }

  // For tests of the poisoned paths: runs `fn` with the lock held.
  template <class Fn>
  void with_lock_held(Fn&& fn) {
    auto guard = mutex_.lock();
    std::forward<Fn>(fn)();
  }

 private:
  NativeErrorInfo poisoned() const {
    return NativeErrorInfo::local(std::string(messages_.poisoned));
  }

  const RegistryMessages& messages_;
  kivnativeclient_core::common::PoisonMutex mutex_;
  std::unordered_map<std::int64_t, Entry> entries_;
};

// Removes each handle, dropping the values without closing them; failures are ignored.
template <class T>
void remove_read_streams(HandleRegistry<T>& registry, const std::vector<std::int64_t>& handles) {
  for (std::int64_t handle : handles) (void)registry.remove(handle);
}

// How the abort of a registered write stream ended.
enum class AbortOutcome {
  // Aborted, or the close or finish that took the stream failed: nothing of it
  // is left to end.
  Ended,
  // A close or finish took the stream and succeeded (the object made, or the
  // upload handed over): the abort came after it and changed nothing.
  Superseded,
};

// Aborts a write stream unless a close or finish took it, before the abort or
// while it waited. Then that operation's end is awaited (it may still be
// uploading) and decides the outcome. `Stream` answers is_closed(), abort() ->
// KivResult<void> and end_succeeded() (waits for the end of a taken stream).
template <class Stream>
std::expected<AbortOutcome, NativeErrorInfo> abort_write_stream_unless_closed(Stream& stream) {
  if (!stream.is_closed()) {
    auto aborted = stream.abort();
    if (aborted) return AbortOutcome::Ended;
    if (!stream.is_closed())
      return std::unexpected(NativeErrorInfo::from_kiv_error(aborted.error()));
  }
  return stream.end_succeeded() ? AbortOutcome::Superseded : AbortOutcome::Ended;
}

}  // namespace kivnativeclient_jni::kiv_client
