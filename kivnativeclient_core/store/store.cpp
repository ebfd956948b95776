#include "kivnativeclient_core/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "kivnativeclient_core/common/hashed_folder.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::store {
namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::store";
constexpr std::string_view kWriteTarget = "kivnativeclient_core::write_stream";
constexpr std::int64_t kMemoryBytes = 104857600;

// How often a part's file is tried again when its object's folder vanished
// between making it and creating the file (its last file went meanwhile).
constexpr int kFolderAttempts = 8;

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Removes a staged file's object folder once it holds nothing more; a folder
// another file still lives in stays.
void remove_empty_object_folder(const std::string& file_path) {
  const std::string folder = folder_of(file_path);
  if (const int error = common::remove_folder_if_empty(folder); error != 0) {
    platform::log::warn(kTarget, "[store] failed to remove empty staging folder {}: {}", folder,
                        platform::text::os_error_text(error));
  }
}

// 0, or the errno of a removal; a missing file counts as removed when asked.
// Once the file is gone its object folder goes too if it is left empty.
int remove_file(const std::string& path, bool missing_is_ok) {
  int error = 0;
  if (::unlink(path.c_str()) != 0) error = errno;
  if (error == 0 || error == ENOENT) remove_empty_object_folder(path);
  return (missing_is_ok && error == ENOENT) ? 0 : error;
}

// Creates a staged file; the object's folder is made again when it was
// removed under us, since its files come and go while parts upload.
int create_staged_file(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    const int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd >= 0 || errno != ENOENT || attempt == kFolderAttempts) return fd < 0 ? -errno : fd;
    if (const int made = common::make_private_folders(folder_of(path)); made != 0) return -made;
  }
}

// A part on its way into its temporary file. It travels to the blocking pool,
// so whichever side lets go of it last frees what it still holds.
struct PendingStagedFile {
  std::string path;
  std::optional<PartBuffers> buffers;
  QuotaPermit permit;
  bool keep_file = false;

  PendingStagedFile() = default;
  PendingStagedFile(const PendingStagedFile&) = delete;
  PendingStagedFile& operator=(const PendingStagedFile&) = delete;
  // The file goes before its reservation: the write quota bounds the bytes on
  // disk, so no other part may be written while this one is still there.
  ~PendingStagedFile() {
    if (!keep_file && !path.empty()) {
      if (const int error = remove_file(path, true); error != 0) {
        platform::log::error(kTarget, "[store] failed to remove staged file {}: {}", path,
                             platform::text::os_error_text(error));
      }
    }
    permit.reset();
  }
};

enum class FileOutcome { Done, CreateFailed, WriteFailed };
struct FileResult {
  FileOutcome outcome = FileOutcome::Done;
  int error = 0;
};

// Writes every buffer in order into a new private file; on success the
// buffers go back to their pool from this (blocking) thread.
FileResult write_staged_file(PendingStagedFile& pending) {
  const int fd = create_staged_file(pending.path);
  if (fd < 0) return {FileOutcome::CreateFailed, -fd};
  FileResult result;
  for (const auto& buffer : pending.buffers->buffers()) {
    const auto* data = buffer.data().data();
    std::size_t left = buffer.size();
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        result = {FileOutcome::WriteFailed, written == 0 ? 0 : errno};
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    if (result.outcome != FileOutcome::Done) break;
  }
  if (::close(fd) != 0 && result.outcome == FileOutcome::Done) {
    result = {FileOutcome::WriteFailed, errno};
  }
  if (result.outcome == FileOutcome::Done) pending.buffers->release_all();
  return result;
}

// The charges of the buffers that are held in `limiter`, taken off them.
QuotaPermit take_write_charges(PartBuffers& buffers, const std::shared_ptr<QuotaLimiter>& limiter) {
  QuotaPermit taken;
  for (auto& buffer : buffers.buffers()) {
    if (buffer.charged() > 0 && buffer.charge().limiter() == limiter)
      taken.merge(buffer.take_charge());
  }
  return taken;
}

std::string file_error_text(const FileResult& result) {
  return result.error == 0 ? std::string("failed to write whole buffer")
                           : platform::text::os_error_text(result.error);
}

}  // namespace

std::size_t memory_capacity(std::int64_t part_size) {
  const std::int64_t size = part_size > 0 ? part_size : 1;
  return static_cast<std::size_t>(kMemoryBytes / size + (kMemoryBytes % size != 0 ? 1 : 0));
}

// --- StagedPart

StagedPart::StagedPart(StagedData data, std::optional<std::uint64_t> crc64, std::int64_t offset,
                       std::int64_t end, std::int64_t part_number)
    : data_(std::move(data)),
      crc64_(crc64),
      offset_(offset),
      end_(end),
      part_number_(part_number) {}

StagedPart& StagedPart::operator=(StagedPart&& other) noexcept {
  if (this != &other) {
    drop_now();
    data_ = std::move(other.data_);
    other.data_.reset();
    crc64_ = other.crc64_;
    offset_ = other.offset_;
    end_ = other.end_;
    part_number_ = other.part_number_;
  }
  return *this;
}

StagedPart::~StagedPart() { drop_now(); }

void StagedPart::drop_now() {
  if (!data_) return;
  StagedData data = std::move(*data_);
  data_.reset();
  if (auto* file = std::get_if<StagedFile>(&data)) {
    if (!file->path.empty()) {
      if (const int error = remove_file(file->path, true); error != 0) {
        platform::log::error(kTarget, "[store] failed to remove unconsumed staged file {}: {}",
                             file->path, platform::text::os_error_text(error));
      }
    }
    file->permit.reset();  // after the file, as in ~PendingStagedFile
  }
  // Buffers go back to their pool with the context.
}

boost::asio::awaitable<void> StagedPart::release(platform::async::Runtime& runtime) {
  if (!data_) co_return;
  StagedData data = std::move(*data_);
  data_.reset();
  auto* file = std::get_if<StagedFile>(&data);
  if (file == nullptr) co_return;     // a copy range frees nothing; buffers return with the context
  if (file->path.empty()) co_return;  // the permit goes with `data`
  auto job = [path = file->path]() -> int { return remove_file(path, false); };
  const auto handle = runtime.spawn_blocking(std::move(job));
  const auto removed = co_await handle.join();
  file->permit.reset();  // after the file, as in ~PendingStagedFile
  if (!removed) {
    platform::log::error(kTarget, "[store] try to remove temp file {} failed, {}", file->path,
                         removed.error().message);
  } else if (*removed != 0) {
    platform::log::error(kTarget, "[store] try to remove temp file {} failed, {}", file->path,
                         platform::text::os_error_text(*removed));
  }
}

// --- Store

Store::Store(Passkey, std::shared_ptr<platform::async::Runtime> runtime,
             std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> limiter,
             std::shared_ptr<MetricsSink> metrics, std::int64_t part_size,
             std::int64_t first_part_number, std::int64_t first_offset)
    : runtime_(std::move(runtime)),
      folder_(std::move(folder)),
      limiter_(std::move(limiter)),
      metrics_(std::move(metrics)),
      part_size_(part_size),
      capacity_(folder_ ? kFileCapacity : memory_capacity(part_size)),
      parts_(platform::async::Channel<StagedPart>::bounded(capacity_)),
      next_part_number_(first_part_number),
      next_offset_(first_offset) {}

boost::asio::awaitable<KivResult<std::shared_ptr<Store>>> Store::create(
    std::shared_ptr<platform::async::Runtime> runtime, std::optional<std::string> temp_folder,
    std::shared_ptr<QuotaLimiter> limiter, std::shared_ptr<MetricsSink> metrics,
    std::int64_t part_size, std::int64_t first_part_number, std::int64_t first_offset) {
  std::optional<std::string> folder;
  if (temp_folder) {
    folder = fmt::format("{}/write_stream", *temp_folder);
    auto made = co_await common::create_private_folders(*runtime, *folder);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  co_return std::make_shared<Store>(Passkey{}, std::move(runtime), std::move(folder),
                                    std::move(limiter), std::move(metrics), part_size,
                                    first_part_number, first_offset);
}

boost::asio::awaitable<void> Store::count_failure(std::string_view name,
                                                  const std::string& bucket) {
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await metrics_->counter(name, 1, labels);
}

boost::asio::awaitable<KivResult<StagedData>> Store::stage_to_file(
    UploadPartContext context, std::int64_t part_number, std::int64_t offset, std::string bucket,
    std::string key, QuotaCancel cancel) {
  auto pending = std::make_shared<PendingStagedFile>();
  const std::int64_t size = context.size;
  pending->buffers.emplace(std::move(context.buffers));
  auto folder = co_await common::create_hashed_folder(*runtime_, *folder_, bucket, key);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  pending->path =
      fmt::format("{}/{}_{}_{}.temp", *folder, part_number, offset, kiv_client::uuid_v7());
  const auto amount = static_cast<std::uint64_t>(size);
  // Buffers charged to the write quota already hold the part's bytes in it:
  // the file takes their charge over, so a part is never counted twice and a
  // full quota of buffers cannot wait for itself.
  pending->permit = take_write_charges(*pending->buffers, limiter_);
  if (pending->permit.amount() < amount) {
    const std::uint64_t missing = amount - pending->permit.amount();
    if (!co_await limiter_->acquire(missing, std::move(cancel))) {
      co_return std::unexpected(KivError::client_error("allocate write quota is aborted"));
    }
    pending->permit.merge(QuotaPermit(limiter_->capacity() == 0 ? nullptr : limiter_, missing));
  }
  pending->permit.shrink_to(amount);
  auto job = [pending]() -> FileResult { return write_staged_file(*pending); };
  const auto handle = runtime_->spawn_blocking(std::move(job));
  const auto written = co_await handle.join();
  if (!written) {
    co_await count_failure("kivclient.write.file.failed", bucket);
    co_return std::unexpected(KivError::client_error_from_string(written.error().message));
  }
  if (written->outcome != FileOutcome::Done) {
    co_await count_failure(written->outcome == FileOutcome::CreateFailed
                               ? "kivclient.create.file.failed"
                               : "kivclient.write.file.failed",
                           bucket);
    pending->keep_file = true;  // removed here, so that a failure is counted and logged
    const int error = remove_file(pending->path, true);
    pending->permit.reset();
    if (error != 0) {
      co_await count_failure("kivclient.delete.file.failed", bucket);
      platform::log::error(kTarget,
                           "[store] remove staged file failed, bucket {}, key {}, error {}", bucket,
                           key, platform::text::os_error_text(error));
    }
    co_return std::unexpected(KivError::client_error_from_string(file_error_text(*written)));
  }
  pending->keep_file = true;
  co_return StagedFile{pending->path, std::move(pending->permit), size};
}

boost::asio::awaitable<bool> Store::push_part(WritePart part, std::string bucket, std::string key,
                                              QuotaCancel cancel) {
  if (closed_.load()) {
    part.release_all_buffers();
    co_return false;
  }
  auto size = part.size();
  if (!size) {
    platform::log::error(kWriteTarget,
                         "[write_stream] push part to store failed, bucket {}, key {}, {}", bucket,
                         key, size.error().format_message());
    part.release_all_buffers();
    co_return false;
  }
  const std::int64_t part_number = next_part_number_.load();
  const std::int64_t offset = next_offset_.load();
  std::optional<std::uint64_t> crc64;
  KivResult<StagedData> staged = std::unexpected(KivError::client_error(""));
  if (part.copy) {
    staged = StagedData(std::move(*part.copy));
  } else if (!folder_) {
    crc64 = part.upload_part_context->crc64;
    staged = StagedData(std::move(*part.upload_part_context));
  } else {
    crc64 = part.upload_part_context->crc64;
    staged = co_await stage_to_file(std::move(*part.upload_part_context), part_number, offset,
                                    bucket, key, std::move(cancel));
  }
  part.upload_part_context.reset();
  if (!staged) {
    platform::log::error(kWriteTarget,
                         "[write_stream] push part to store failed, bucket {}, key {}, {}", bucket,
                         key, staged.error().format_message());
    co_return false;
  }
  // Counted before the hand-off: the upload side decides single put or multipart
  // from these counters as soon as it holds the part, possibly on another thread.
  next_offset_.fetch_add(*size);
  next_part_number_.fetch_add(1);
  auto sent = co_await parts_.send(
      StagedPart(std::move(*staged), crc64, offset, offset + *size, part_number));
  if (!sent) {
    platform::log::error(kWriteTarget,
                         "[write_stream] push part to store failed, bucket {}, key {}, {}", bucket,
                         key, "sending into a closed channel");
    co_await sent.error().release(*runtime_);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<std::optional<StagedPart>> Store::next_staged_part() {
  co_return co_await parts_.recv();
}

void Store::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) parts_.close();
}

}  // namespace kivnativeclient_core::store
