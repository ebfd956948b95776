// File slots: the local files of random-write parts, written at positions. A
// client may hold far more part files than it may keep open, so a slot keeps
// its descriptor open only while the client's pool of slots has room, and
// reopens it by itself on its next use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/mutex.h"

namespace kivnativeclient_core::file_slot {

inline constexpr std::string_view kLogTarget = "kivnativeclient_core::file_slot";

// One open descriptor, closed when the last reference goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FileSlot;

// The client-wide least-recently-used set of open slots.
class FileSlotPool : public std::enable_shared_from_this<FileSlotPool> {
  struct Passkey {};

 public:
  // Capacity below 1: no limit. The runtime runs the file calls.
  FileSlotPool(Passkey, std::int64_t capacity, std::weak_ptr<ClientRuntime> runtime);
  static std::shared_ptr<FileSlotPool> create(std::int64_t capacity,
                                              std::weak_ptr<ClientRuntime> runtime);

  // Puts the slot at the most recently used end; a slot pushed out is closed
  // when nobody is using it.
  void register_slot(const std::shared_ptr<FileSlot>& slot);
  void unregister(std::uint64_t id);
  std::size_t size() const;
  std::shared_ptr<ClientRuntime> runtime() const { return runtime_.lock(); }

 private:
  using Entry = std::pair<std::uint64_t, std::weak_ptr<FileSlot>>;
  const std::size_t capacity_;  // 0: no limit
  const std::weak_ptr<ClientRuntime> runtime_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

class FileSlot : public std::enable_shared_from_this<FileSlot> {
  struct Passkey {};

 public:
  FileSlot(Passkey, std::string path, std::shared_ptr<FileSlotPool> pool, int fd);
  ~FileSlot();
  FileSlot(const FileSlot&) = delete;
  FileSlot& operator=(const FileSlot&) = delete;

  // Creates (or truncates) the file, private to its owner (0600), opens it and
  // registers the slot; the system's text on failure.
  static boost::asio::awaitable<KivResult<std::shared_ptr<FileSlot>>> create(
      std::string path, std::shared_ptr<FileSlotPool> pool);
  // A slot over an open descriptor (ownership passes to the slot), not yet registered.
  static std::shared_ptr<FileSlot> make(std::string path, std::shared_ptr<FileSlotPool> pool,
                                        int fd);

  // Closes the descriptor unless the slot or its handle is in use; true when
  // the slot is closed afterwards.
  bool close_if_idle();
  // The open handle, reopening the file when the pool closed it.
  boost::asio::awaitable<KivResult<std::shared_ptr<FileHandle>>> acquire_handle();
  // Writes `bytes` at `offset`; a failure is counted and logged with the names given.
  boost::asio::awaitable<KivResult<void>> write_at(std::span<const std::uint8_t> bytes,
                                                   std::int64_t offset, std::string_view bucket,
                                                   std::string_view key,
                                                   const std::shared_ptr<MetricsSink>& metrics);

  const std::string& path() const { return path_; }
  std::uint64_t id() const { return id_; }
  // Whether the descriptor is open (or the slot is in use right now).
  bool is_open();
  std::shared_ptr<ClientRuntime> runtime() const { return pool_->runtime(); }

 private:
  const std::string path_;
  const std::shared_ptr<FileSlotPool> pool_;
  const std::uint64_t id_;
  platform::async::AsyncMutex file_lock_;
  // Guarded by file_lock_; null while closed.
  std::shared_ptr<FileHandle> handle_;
};

namespace positional {
// Writes all of `bytes` at `offset` through 256 KiB chunks on the blocking
// pool, moving no file position.
boost::asio::awaitable<KivResult<void>> write_at(std::shared_ptr<FileSlot> slot,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::uint64_t offset);
}  // namespace positional

}  // namespace kivnativeclient_core::file_slot
