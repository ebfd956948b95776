/*
 * Writes part files at given positions while a shared pool limits how many descriptors stay open.
 * A write takes the slot's handle, which reopens the file if needed and moves the slot to the
 * front of the pool; that may push out another slot, which is closed if idle. The bytes then go
 * out in chunks as jobs on the runtime's blocking pool. The pool holds slots weakly and slots hold
 * the pool strongly, so a slot removes its own entry when destroyed.
 */
#include "kivnativeclient_core/file_slot/file_slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::file_slot {

using random_write_stream::error_text;

namespace {

constexpr std::size_t kChunkBytes = 262144;

// Shared by every pool in the process and only ever counted up, so an id is not reused after its
// slot is gone, as an address could be.
std::atomic<std::uint64_t> next_slot_id{1};

KivError client_error(std::string message) {
  return KivError::client_error_from_string(std::move(message));
}

// Opens `path` read-write on the blocking pool: created and truncated (0600)
// or an existing file as it is. The descriptor, or the error's text.
boost::asio::awaitable<std::expected<int, std::string>> open_on_pool(
    std::shared_ptr<ClientRuntime> runtime, std::string path, bool create) {
  // The pool keeps only a weak reference to the runtime, so this is null once the runtime has been
  // destroyed.
  if (!runtime) co_return std::unexpected(std::string("background task failed"));
  auto job = [path = std::move(path), create]() -> std::expected<int, std::string> {
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
    // The mode applies only when open creates the file; an existing one keeps its old mode until
    // the fchmod below.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(platform::text::os_error_text(errno));
    // Part files hold object data in the clear: private even when the file existed.
    if (create && ::fchmod(fd, 0600) != 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(platform::text::os_error_text(error));
    }
    return fd;
  };
  const auto handle = runtime->spawn_blocking(std::move(job));
  auto opened = co_await handle.join();
  // Two failures are possible: this one means the job itself did not complete, while the inner
  // result carries the text of a failed open or fchmod.
  if (!opened) co_return std::unexpected(opened.error().message);
  co_return std::move(*opened);
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Zero and negative capacities are both stored as 0, which avoids turning -1 into a huge unsigned
// limit.
FileSlotPool::FileSlotPool(Passkey, std::int64_t capacity, std::weak_ptr<ClientRuntime> runtime)
    : capacity_(capacity >= 1 ? static_cast<std::size_t>(capacity) : 0),
      runtime_(std::move(runtime)) {}

std::shared_ptr<FileSlotPool> FileSlotPool::create(std::int64_t capacity,
                                                   std::weak_ptr<ClientRuntime> runtime) {
  return std::make_shared<FileSlotPool>(Passkey{}, capacity, std::move(runtime));
}

void FileSlotPool::register_slot(const std::shared_ptr<FileSlot>& slot) {
  // Declared outside the locked block on purpose. Locking it later may yield the last reference to
  // a slot, whose destructor then calls unregister and takes mutex_ again; under the pool's lock
  // that would deadlock.
  std::weak_ptr<FileSlot> displaced;
  {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(slot->id()); found != index_.end()) {
      displaced = std::exchange(found->second->second, slot);
      // splice moves the node without invalidating its iterator, so the index entry needs no
      // update.
      order_.splice(order_.begin(), order_, found->second);
    } else {
      // Room is made before inserting. With capacity 2 and order 2, 1, registering 3 drops 1 and
      // leaves 3, 2.
      if (capacity_ > 0 && order_.size() >= capacity_) {
        displaced = std::move(order_.back().second);
        // The index entry goes first, as its key is read from the node that pop_back destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
      }
      order_.emplace_front(slot->id(), slot);
      index_[slot->id()] = order_.begin();
    }
  }
  // Closed outside the pool's lock: the close only tries the other slot's lock.
  if (auto other = displaced.lock(); other && other != slot) other->close_if_idle();
}

// An unknown id is normal here: a slot pushed out earlier still calls this from its destructor.
void FileSlotPool::unregister(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end()) return;
  order_.erase(found->second);
  index_.erase(found);
}

std::size_t FileSlotPool::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

FileSlot::FileSlot(Passkey, std::string path, std::shared_ptr<FileSlotPool> pool, int fd)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      id_(next_slot_id.fetch_add(1)),
      handle_(std::make_shared<FileHandle>(fd)) {}

FileSlot::~FileSlot() {
  if (pool_) pool_->unregister(id_);
}

std::shared_ptr<FileSlot> FileSlot::make(std::string path, std::shared_ptr<FileSlotPool> pool,
                                         int fd) {
  return std::make_shared<FileSlot>(Passkey{}, std::move(path), std::move(pool), fd);
}

boost::asio::awaitable<KivResult<std::shared_ptr<FileSlot>>> FileSlot::create(
    std::string path, std::shared_ptr<FileSlotPool> pool) {
  // Needs a non-null pool. The path is copied because the slot takes it over afterwards.
  auto fd = co_await open_on_pool(pool->runtime(), path, true);
  if (!fd) co_return std::unexpected(client_error(std::move(fd.error())));
  // From here the slot owns the descriptor and closes it through its handle.
  auto slot = make(std::move(path), pool, *fd);
  pool->register_slot(slot);
  co_return slot;
}

bool FileSlot::close_if_idle() {
  // Never waits, so one slot's eviction cannot block on another slot's reopen. A slot found busy
  // stays open although it has left the pool, so open descriptors can exceed the capacity until it
  // is closed or registered again.
  auto guard = file_lock_.try_lock();
  if (!guard) return false;
  if (!handle_) return true;
  // A count above 1 means a write still holds the handle. No new copy can be taken from the slot
  // meanwhile, since acquire_handle copies it under the same lock.
  if (handle_.use_count() > 1) return false;
  handle_.reset();
  return true;
}

bool FileSlot::is_open() {
  auto guard = file_lock_.try_lock();
  return !guard || handle_ != nullptr;
}

boost::asio::awaitable<KivResult<std::shared_ptr<FileHandle>>> FileSlot::acquire_handle() {
  // Held across the reopen, so concurrent callers wait and share one new handle instead of opening
  // the file twice.
  auto guard = co_await file_lock_.lock();
  if (!guard) co_return std::unexpected(client_error("file slot lock is gone"));
  if (!handle_) {
    // Passing false leaves out O_CREAT and O_TRUNC: bytes written before the close survive, and a
    // file deleted meanwhile gives an error rather than an empty replacement.
    auto fd = co_await open_on_pool(pool_->runtime(), path_, false);
    if (!fd) co_return std::unexpected(client_error(std::move(fd.error())));
    handle_ = std::make_shared<FileHandle>(*fd);
  }
  // Done even when the handle was already open, to refresh the slot's place in the order. The
  // slot's lock is still held, so an eviction by another thread cannot close it here.
  pool_->register_slot(shared_from_this());
  // This copy raises the use count to 2, which keeps close_if_idle from closing the descriptor
  // after the lock is released.
  auto handle = handle_;
  if (!handle)
    co_return std::unexpected(
        client_error(fmt::format("local file is unavailable after reopen: {}", path_)));
  co_return handle;
}

namespace positional {

boost::asio::awaitable<KivResult<void>> write_at(std::shared_ptr<FileSlot> slot,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::uint64_t offset) {
  // Subtracting avoids the wrap that offset + size could have: at UINT64_MAX even one byte is
  // refused, before the file is touched.
  if (bytes.size() > UINT64_MAX - offset)
    co_return std::unexpected(client_error("positional write offset overflow"));
  auto handle = co_await slot->acquire_handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto runtime = slot->runtime();
  if (!runtime) co_return std::unexpected(client_error("background task failed"));
  // One buffer for every chunk; the pool job owns it, so an abandoned wait
  // leaves nothing dangling.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  // Sized for the largest chunk, so the assign in each round reuses the same memory.
  buffer->reserve(std::min(kChunkBytes, bytes.size()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write of 614400 bytes goes out as 262144, 262144 and 90112.
    const auto chunk = std::min(kChunkBytes, bytes.size() - done);
    buffer->assign(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                   bytes.begin() + static_cast<std::ptrdiff_t>(done + chunk));
    const auto at = offset + done;
    // The job holds the handle as well as the buffer, so the descriptor stays open until the job
    // ends.
    auto job = [file = *handle, buffer, at]() -> std::expected<void, std::string> {
      std::size_t put = 0;
      // pwrite may accept fewer bytes than asked, so the loop continues from what was put,
      // shifting data and file position alike.
      while (put < buffer->size()) {
        const auto n = ::pwrite(file->fd(), buffer->data() + put, buffer->size() - put,
                                static_cast<off_t>(at + put));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(platform::text::os_error_text(errno));
        }
        // Treated as an error because retrying without progress could loop forever.
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        put += static_cast<std::size_t>(n);
      }
      return {};
    };
    const auto task = runtime->spawn_blocking(std::move(job));
    auto written = co_await task.join();
    if (!written) co_return std::unexpected(client_error(written.error().message));
    if (!*written) co_return std::unexpected(client_error(std::move(written->error())));
    // Chunks run one after another; when one fails, those before it remain in the file.
    done += chunk;
  }
  co_return KivResult<void>{};
}

}  // namespace positional

// The caller must keep `bytes` valid until this completes, as each chunk is copied only when its
// turn comes.
boost::asio::awaitable<KivResult<void>> FileSlot::write_at(
    std::span<const std::uint8_t> bytes, std::int64_t offset, std::string_view bucket,
    std::string_view key, const std::shared_ptr<MetricsSink>& metrics) {
  // Rejected before the cast to unsigned below, and returned without being counted or logged.
  if (offset < 0)
    co_return std::unexpected(
        client_error(fmt::format("invalid negative local write offset {}", offset)));
  auto written =
      co_await positional::write_at(shared_from_this(), bytes, static_cast<std::uint64_t>(offset));
  if (written) co_return written;
  // Without a sink only the counter is skipped; the log line is still written.
  if (metrics) {
    const MetricLabel labels[] = {{"bucket", bucket}};
    co_await metrics->counter(metrics::names::kWriteFileFailed, 1, labels);
  }
  platform::log::error(kLogTarget,
                       "[local_file] write failed, path={}, bucket={}, key={}, offset={}, err={}",
                       path_, bucket, key, offset, error_text(written.error()));
  co_return written;
}

}  // namespace kivnativeclient_core::file_slot
