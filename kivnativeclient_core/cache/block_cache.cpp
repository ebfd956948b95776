/*
 * Keeps blocks of objects as files in a folder, one file per block, with an in-memory list in
 * order of use that drives eviction by total size. A put marks its path as pending, writes a
 * temporary file, evicts old blocks, renames the file into place and then wakes waiting readers. A
 * get reads and checks the file, waits if it is absent while a put is pending, and deletes a file
 * that fails to read or check. Each path maps to a shard that holds its file lock and pending
 * marks, while one mutex guards the index and total. File operations run as blocking jobs on the
 * runtime.
 */
#include "kivnativeclient_core/cache/block_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/crc/crc32.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::cache";
// get compares error messages with this text to label a request as a miss, so the error must be
// built from the same constant.
constexpr std::string_view kNotFound = "path not found";

using platform::bytes::Bytes;

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

KivError failure(std::string text) { return KivError::client_error_from_string(std::move(text)); }

// Closes a file descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  // Resetting to -1 makes a second call and the destructor harmless; otherwise they could close a
  // descriptor that the system has since given to another file.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads up to `size` bytes; fewer only at the end of the file.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      // A signal interrupted the call before any data was transferred, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A single write may take only part of the data, so the loop continues from the first byte not yet
// written. After an error the file may hold some of the data.
std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates `path` and its missing parents, each private to this user.
std::expected<void, int> make_private_dirs(const std::string& path) {
  // Starts at 1 so that a leading "/" does not yield an empty prefix: "/a/b" creates "/a" at
  // position 2 and "/a/b" at position 4. A prefix that already exists is accepted with the mode it
  // has, which also lets two writers create the same folders at once.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  return {};
}

// The file could not be opened, for whatever reason errno gave. get treats this as absent: it
// waits for a pending write or reports a miss.
struct Missing {
  int error;
};
// The file was opened, but a read failed or it ended inside the length prefix or header. get
// counts this as a read failure and deletes the file.
struct ReadFailed {
  std::string message;
};
// The contents were read but refused. get deletes the file here too, without counting a read
// failure.
struct Invalid {
  KivError error;
};
using ReadOutcome = std::variant<Bytes, Missing, ReadFailed, Invalid>;

// Opens, reads and checks one entry file. A header length other than the one
// this cache writes, or a data length beyond a block, is refused before any
// buffer is sized from it.
ReadOutcome read_entry(const std::string& path, const BlockCacheKey& key, std::uint64_t index,
                       std::uint64_t start, std::int64_t block_size) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Missing{errno};
  std::array<std::uint8_t, 8 + cache::kHeaderLength> head{};
  auto got = read_up_to(file.fd, head.data(), 8);
  if (!got) return ReadFailed{os_error(got.error())};
  if (*got < 8) return ReadFailed{"failed to fill whole buffer"};
  std::uint64_t header_length = 0;
  // The length is stored with its highest byte first, as write_entry lays it out: final bytes 1
  // and 2 after six zeros would give 1 * 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) header_length = (header_length << 8) | head[i];
  if (header_length != cache::kHeaderLength) return Invalid{failure("invalid input")};
  got = read_up_to(file.fd, head.data() + 8, cache::kHeaderLength);
  if (!got) return ReadFailed{os_error(got.error())};
  if (*got < cache::kHeaderLength) return ReadFailed{"failed to fill whole buffer"};
  auto header = cache::CacheEntryHeader::from_bytes({head.data() + 8, cache::kHeaderLength});
  if (!header) return Invalid{std::move(header.error())};
  // The bound also keeps data_len + 1 below from wrapping around to zero.
  if (header->data_len > static_cast<std::uint64_t>(block_size))
    return Invalid{failure("data len mismatch")};
  // One byte more than announced shows a file longer than its header says.
  std::vector<std::uint8_t> data(header->data_len + 1);
  got = read_up_to(file.fd, data.data(), data.size());
  if (!got) return ReadFailed{os_error(got.error())};
  // Cut to what was really read, so check sees the true length: fewer bytes than data_len for a
  // truncated file, one more for a file that runs on.
  data.resize(*got);
  if (auto checked = header->check(key, index, start, data); !checked)
    return Invalid{std::move(checked.error())};
  return Bytes::from_vector(std::move(data));
}

}  // namespace

std::shared_ptr<BlockCache> BlockCache::create(std::string folder, std::int64_t block_size,
                                               std::int64_t ttl_secs, std::int64_t capacity,
                                               std::shared_ptr<MetricsSink> metrics) {
  return std::make_shared<BlockCache>(Passkey{}, std::move(folder), block_size, ttl_secs, capacity,
                                      std::move(metrics));
}

// The block size is clamped, so it can differ from the argument; get and put compute block starts
// from the clamped value. A capacity of zero or less means no limit. The folder is not scanned
// here.
BlockCache::BlockCache(Passkey, std::string folder, std::int64_t block_size, std::int64_t ttl_secs,
                       std::int64_t capacity, std::shared_ptr<MetricsSink> metrics)
    : folder_(std::move(folder)),
      block_size_(std::clamp(block_size, kMinBlockSize, kMaxBlockSize)),
      ttl_secs_(ttl_secs),
      capacity_(capacity > 0 ? capacity : std::numeric_limits<std::int64_t>::max()),
      metrics_(std::move(metrics)) {}

// The total counts block data only; the length prefix and header of each file are left out,
// because write_entry passes data.size() to insert.
std::uint64_t BlockCache::total_size() const {
  std::lock_guard lock(index_mutex_);
  return total_size_;
}

// The same path always gives the same shard, which is what makes its lock and pending mark work.
// Different paths may share a shard and then wait for each other's file lock.
BlockCache::Shard& BlockCache::shard_of(const std::string& path) {
  return shards_[platform::crc::crc32(path) % kShards];
}

// Returns a shared pointer, so the Notify stays alive for a reader even after put has erased it
// from the map.
std::shared_ptr<platform::async::Notify> BlockCache::pending_write(Shard& shard,
                                                                   const std::string& path) {
  std::lock_guard lock(shard.pending_mutex);
  auto found = shard.pending.find(path);
  return found == shard.pending.end() ? nullptr : found->second;
}

void BlockCache::remove_from_index(const std::string& path) {
  std::lock_guard lock(index_mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return;
  // The length lives in the list node, so it must be subtracted before the node is erased.
  total_size_ -= found->second->second;
  lru_.erase(found->second);
  index_.erase(found);
}

// splice moves the node without invalidating the iterator held in index_. A path that is not in
// the index is ignored, so reading a file does not add it.
void BlockCache::touch(const std::string& path) {
  std::lock_guard lock(index_mutex_);
  auto found = index_.find(path);
  if (found != index_.end()) lru_.splice(lru_.begin(), lru_, found->second);
}

// An existing entry is removed first, so a path is counted once: replacing 100 bytes by 60 lowers
// the total by 40. With most_recent false the entry goes to the end that eviction takes from,
// which is used for victims whose removal did not go through.
void BlockCache::insert(const std::string& path, std::uint64_t length, bool most_recent) {
  std::lock_guard lock(index_mutex_);
  if (auto found = index_.find(path); found != index_.end()) {
    total_size_ -= found->second->second;
    lru_.erase(found->second);
    index_.erase(found);
  }
  auto at = most_recent ? lru_.insert(lru_.begin(), {path, length})
                        : lru_.insert(lru_.end(), {path, length});
  index_.emplace(path, at);
  total_size_ += length;
}

// The labels are a local array, so each branch awaits the counter within the array's scope.
// metrics_ is used without a check and must not be null.
boost::asio::awaitable<void> BlockCache::count(std::string_view name, std::string_view bucket,
                                               std::optional<std::string_view> result) {
  if (result) {
    const MetricLabel labels[] = {{"bucket", bucket}, {"result", *result}};
    co_await metrics_->counter(name, 1, labels);
  } else {
    const MetricLabel labels[] = {{"bucket", bucket}};
    co_await metrics_->counter(name, 1, labels);
  }
}

boost::asio::awaitable<void> BlockCache::delete_entry_file(platform::async::Runtime& runtime,
                                                           const std::string& path,
                                                           const BlockCacheKey& key) {
  Shard& shard = shard_of(path);
  int error = 0;
  {
    // The write lock keeps reads and renames in this shard away from the unlink, and ends with the
    // scope, before metrics and logging.
    auto guard = co_await shard.files.write();
    auto job = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    auto removed = co_await runtime.blocking(std::move(job));
    // A job that did not complete has no errno of its own, so EIO stands for it.
    error = removed ? *removed : EIO;
  }
  if (error != 0 && error != ENOENT) {
    co_await count("kivclient.delete.file.failed", key.bucket);
    platform::log::error(kTarget, "[cache] try to remove path {} failed, bucket {}, key {}, {}",
                         path, key.bucket, key.key, os_error(error));
  }
  // The entry leaves the index whatever unlink returned, and a file that was already gone counts
  // as removed.
  remove_from_index(path);
}

boost::asio::awaitable<KivResult<Bytes>> BlockCache::get(platform::async::Runtime& runtime,
                                                         BlockCacheKey key,
                                                         std::uint64_t block_index,
                                                         std::uint64_t block_start) {
  // The start must match the clamped block size: with blocks of 1048576 bytes, index 3 has to
  // start at 3145728.
  if (block_start != block_index * static_cast<std::uint64_t>(block_size_)) {
    co_await count("kivclient.cache.request.count", key.bucket, "error");
    co_return std::unexpected(failure("invalid block start"));
  }
  const std::string path = cache::entry_path(folder_, key, block_index);
  Shard& shard = shard_of(path);
  KivResult<Bytes> result = std::unexpected(failure(std::string(kNotFound)));
  for (;;) {
    std::expected<ReadOutcome, platform::async::JoinError> outcome;
    {
      // The read lock must be released before the wait below. The pending write needs this shard's
      // write lock for its rename, so waiting with the read lock held would block both sides.
      auto guard = co_await shard.files.read();
      auto job = [path, key, block_index, block_start, size = block_size_] {
        return read_entry(path, key, block_index, block_start, size);
      };
      outcome = co_await runtime.blocking(std::move(job));
    }
    if (!outcome) {
      result = std::unexpected(failure("background task failed"));
      break;
    }
    if (std::holds_alternative<Missing>(*outcome)) {
      co_await count("kivclient.open.file.failed", key.bucket);
      if (auto pending = pending_write(shard, path)) {
        // The registration is taken before the second look. put erases its mark first and notifies
        // afterwards, so a mark that is gone by now means the file can be tried again without
        // waiting.
        auto woken = pending->registration();
        if (pending_write(shard, path)) co_await woken.wait();
        continue;
      }
      // No write is under way, so an index entry for this path is stale and its length must leave
      // the total.
      remove_from_index(path);
      result = std::unexpected(failure(std::string(kNotFound)));
      break;
    }
    if (auto* data = std::get_if<Bytes>(&*outcome)) {
      touch(path);
      result = std::move(*data);
      break;
    }
    if (auto* read_failed = std::get_if<ReadFailed>(&*outcome)) {
      co_await count("kivclient.read.file.failed", key.bucket);
      result = std::unexpected(failure(read_failed->message));
    } else {
      result = std::unexpected(std::get<Invalid>(*outcome).error);
    }
    // The damaged, expired or unreadable file is removed so that it is not served again, but this
    // call still returns the error found above.
    co_await delete_entry_file(runtime, path, key);
    break;
  }
  std::string_view label = "hit";
  if (!result) {
    const auto& message = result.error().client()->message;
    // The label follows the message, not the outcome type: an expired entry is "invalid", while
    // any other refusal, such as a wrong header length, is an "error".
    label = message == kNotFound ? "miss" : message == "cache expired" ? "invalid" : "error";
  }
  co_await count("kivclient.cache.request.count", key.bucket, label);
  co_return result;
}

// Stores one block and returns its header. nullopt means that another put for the same path was
// already running; that is no error, and this call's data is dropped. A block may be shorter than
// the block size, but not longer.
boost::asio::awaitable<KivResult<std::optional<cache::CacheEntryHeader>>> BlockCache::put(
    platform::async::Runtime& runtime, BlockCacheKey key, Bytes data, std::uint64_t block_index,
    std::uint64_t block_start) {
  using Result = KivResult<std::optional<cache::CacheEntryHeader>>;
  if (block_start != block_index * static_cast<std::uint64_t>(block_size_))
    co_return std::unexpected(failure("invalid block start"));
  if (data.size() > static_cast<std::size_t>(block_size_))
    co_return std::unexpected(failure("invalid block content"));
  const std::string path = cache::entry_path(folder_, key, block_index);
  auto job = [path]() -> std::expected<void, std::string> {
    struct stat info {};
    // An existing file is fine, since the rename replaces it; only a directory in its place is
    // refused. Otherwise the parent folders are created, which the rename needs.
    if (::stat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("[{}] is a directory", path));
      return {};
    }
    if (auto made = make_private_dirs(path.substr(0, path.rfind('/'))); !made)
      return std::unexpected(os_error(made.error()));
    return {};
  };
  auto prepared = co_await runtime.blocking(std::move(job));
  if (!prepared) co_return std::unexpected(failure("background task failed"));
  if (!*prepared) {
    // A directory in the way is not counted as a failed creation. The test relies on the ending of
    // the message built in the job above.
    if (!prepared->error().ends_with("is a directory"))
      co_await count("kivclient.create.file.failed", key.bucket);
    co_return std::unexpected(failure(prepared->error()));
  }
  Shard& shard = shard_of(path);
  auto written = std::make_shared<platform::async::Notify>();
  {
    std::lock_guard lock(shard.pending_mutex);
    // emplace both checks and sets the mark under one lock, so of two concurrent puts for a path
    // only one goes on to write.
    if (!shard.pending.emplace(path, written).second) co_return Result{std::nullopt};
  }
  Result result =
      co_await write_entry(runtime, key, path, std::move(data), block_index, block_start);
  {
    std::lock_guard lock(shard.pending_mutex);
    // Reached after a failed write too, since write_entry returns its errors as values. The erase
    // must come before the notification: a woken reader that found no file but still saw the mark
    // would wait for a signal already given.
    shard.pending.erase(path);
  }
  written->notify_waiters();
  co_return result;
}

// Needs no shard lock and no index change, because the temporary name belongs to one write and is
// never entered in the index. Unlike in delete_entry_file, a file that is already gone is reported
// as a failure.
boost::asio::awaitable<void> BlockCache::remove_temp(platform::async::Runtime& runtime,
                                                     const std::string& temp,
                                                     const BlockCacheKey& key) {
  auto job = [temp] { return ::unlink(temp.c_str()) == 0 ? 0 : errno; };
  auto removed = co_await runtime.blocking(std::move(job));
  const int error = removed ? *removed : EIO;
  if (error == 0) co_return;
  co_await count("kivclient.delete.file.failed", key.bucket);
  platform::log::error(kTarget, "[cache] try to remove temp_path {} failed, bucket {}, key {}, {}",
                       temp, key.bucket, key.key, os_error(error));
}

boost::asio::awaitable<KivResult<std::optional<cache::CacheEntryHeader>>> BlockCache::write_entry(
    platform::async::Runtime& runtime, const BlockCacheKey& key, const std::string& path,
    Bytes data, std::uint64_t block_index, std::uint64_t block_start) {
  // The temporary file comes first, so nothing is evicted for a write that cannot start.
  const std::string temp = fmt::format("{}/{}.temp", folder_, kiv_client::uuid_v4());
  auto create = [temp]() -> std::expected<std::shared_ptr<Fd>, int> {
    auto file =
        std::make_shared<Fd>(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file->fd < 0) return std::unexpected(errno);
    return file;
  };
  auto created = co_await runtime.blocking(std::move(create));
  if (!created) co_return std::unexpected(failure("background task failed"));
  if (!*created) {
    co_await count("kivclient.create.file.failed", key.bucket);
    co_return std::unexpected(failure(os_error(created->error())));
  }
  // The descriptor is shared because Fd cannot be copied, yet both this coroutine and the write
  // job hold it.
  std::shared_ptr<Fd> file = std::move(**created);

  // The new block is not counted yet: after this put the total may exceed the
  // capacity by up to one block, which the next put evicts.
  std::vector<std::pair<std::string, std::uint64_t>> victims;
  {
    // The victims are only collected under the mutex and unlinked afterwards, since a std::mutex
    // must not stay locked across co_await. With capacity 100 and blocks of 60 (oldest) and 50,
    // the total of 110 drops to 50 after one victim.
    std::lock_guard lock(index_mutex_);
    while (static_cast<std::int64_t>(total_size_) > capacity_ && !lru_.empty()) {
      victims.push_back(lru_.back());
      total_size_ -= lru_.back().second;
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }
  std::optional<KivError> eviction_failed;
  for (const auto& [victim, length] : victims) {
    // After the first failure the remaining victims keep their files and return to the index, so
    // that the total counts them again.
    if (eviction_failed) {
      insert(victim, length, false);
      continue;
    }
    // The guard ends with each round, so only one shard lock is held at a time and two puts
    // evicting from each other's shards cannot block each other.
    auto guard = co_await shard_of(victim).files.write();
    auto job = [victim] { return ::unlink(victim.c_str()) == 0 ? 0 : errno; };
    auto removed = co_await runtime.blocking(std::move(job));
    const int error = removed ? *removed : EIO;
    if (error != 0 && error != ENOENT) {
      co_await count("kivclient.delete.file.failed", key.bucket);
      platform::log::error(kTarget, "[cache] try to remove path {} failed, {}", victim,
                           os_error(error));
      eviction_failed =
          failure(fmt::format("try to remove cache path failed: {}", os_error(error)));
      insert(victim, length, false);
    }
  }
  // When room could not be made, the new block is given up and its temporary file removed.
  if (eviction_failed) {
    file->close();
    co_await remove_temp(runtime, temp, key);
    co_return std::unexpected(std::move(*eviction_failed));
  }

  auto header =
      cache::CacheEntryHeader::make(key, block_index, block_start, data.span(), ttl_secs_);
  auto write = [file, header, data]() -> std::expected<void, int> {
    // The length prefix that read_entry decodes, highest byte first. Only the last byte is filled,
    // so the header length must stay below 256.
    std::array<std::uint8_t, 8> prefix{0, 0, 0, 0,
                                       0, 0, 0, static_cast<std::uint8_t>(cache::kHeaderLength)};
    const auto bytes = header.to_bytes();
    std::expected<void, int> written;
    for (auto piece : {std::span<const std::uint8_t>(prefix), std::span<const std::uint8_t>(bytes),
                       data.span()}) {
      // Stops at the first piece that fails, leaving its errno in written.
      if (written = write_all(file->fd, piece); !written) break;
    }
    file->close();
    return written;
  };
  auto stored = co_await runtime.blocking(std::move(write));
  file.reset();
  if (!stored || !*stored) {
    co_await count("kivclient.write.file.failed", key.bucket);
    co_await remove_temp(runtime, temp, key);
    co_return std::unexpected(
        failure(stored ? os_error(stored->error()) : std::string("background task failed")));
  }
  int rename_error = 0;
  {
    auto guard = co_await shard_of(path).files.write();
    // The rename swaps in the finished file in one step, so a reader finds the old block or the
    // complete new one. The temporary file lies under folder_ because rename cannot cross file
    // systems.
    auto job = [temp, path] { return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno; };
    auto renamed = co_await runtime.blocking(std::move(job));
    rename_error = renamed ? *renamed : EIO;
  }
  if (rename_error != 0) {
    co_await count("kivclient.rename.file.failed", key.bucket);
    co_await remove_temp(runtime, temp, key);
    platform::log::error(
        kTarget,
        "[cache] try to rename temp_path {} to path {} failed, bucket {}, key {}, error {}", temp,
        path, key.bucket, key.key, os_error(rename_error));
    co_return std::unexpected(failure(os_error(rename_error)));
  }
  // Indexed only once the file is in place, and while put still holds the pending mark for this
  // path.
  insert(path, data.size(), true);
  co_return std::optional<cache::CacheEntryHeader>(header);
}

}  // namespace kivnativeclient_core
