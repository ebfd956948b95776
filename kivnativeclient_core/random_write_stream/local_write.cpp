/*
 * Writes bytes into a part's local data, which is either a memory buffer or a file, and creates
 * that file. Memory is changed in place and takes no quota. A file write first works out which of
 * its bytes are new, obtains quota for those alone, then writes on the blocking pool and records
 * the range once it has succeeded. No descriptor is kept between calls: each file write opens the
 * path again.
 */
#include "kivnativeclient_core/random_write_stream/local_write.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

// Bytes of [position, position + length) that no written range holds.
std::int64_t uncovered_bytes(const CoveredRanges& written, std::int64_t position,
                             std::int64_t length) {
  if (length <= 0) return 0;
  const std::int64_t end = position + length;
  // The sweep needs the ranges sorted and disjoint. With [0, 4) and [6, 8) written, a write of 8
  // bytes at 2 ends at 10: pos moves to 4, the gap up to 6 adds 2, pos moves to 8, and the tail
  // adds 2, giving 4.
  std::int64_t pos = position;
  std::int64_t uncovered = 0;
  for (const auto& [s, e] : written.ranges()) {
    if (e <= pos) continue;
    if (s >= end) break;
    if (s > pos) uncovered += s - pos;
    pos = e;
    if (pos >= end) break;
  }
  if (pos < end) uncovered += end - pos;
  return uncovered;
}

// 0, or the errno of a failed positional write of every byte.
int write_all_at(const std::string& path, const platform::bytes::Bytes& bytes,
                 std::int64_t position) {
  // Without O_CREAT a file that has vanished gives ENOENT instead of coming back empty.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes becomes EIO, since it makes no progress and would loop forever. The
    // errno is saved here, before close can change it.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return error;
}

boost::asio::awaitable<PartResult<void>> write_file(FileData& file, std::shared_ptr<WriteContext> wc,
                                                    platform::bytes::Bytes bytes,
                                                    std::int64_t position) {
  if (position < 0)
    co_return part_fail(fmt::format("invalid negative local write offset {}", position));
  const auto length = static_cast<std::int64_t>(bytes.size());
  // Comparing against max - length avoids computing position + length, which could itself
  // overflow.
  if (position > std::numeric_limits<std::int64_t>::max() - length)
    co_return part_fail("positional write offset overflow");
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(PartError(std::move(client.error())));
  // Overwriting bytes already written costs no quota, so a pure rewrite never waits here.
  if (const auto wanted = uncovered_bytes(file.written, position, length); wanted > 0) {
    const auto& quota = wc->handles.write_quota;
    if (quota && quota->capacity() > 0) {
      WaitLimit limit{.seconds = wc->quota_wait_secs,
                      .abort_check = [wc] { return wc->busy.load(); }};
      // Notified before the wait starts, so that the trigger's waiters can run while this write is
      // waiting. The wait is bounded by quota_wait_secs and by the busy flag.
      if (wc->recycle_trigger) wc->recycle_trigger->notify_waiters();
      if (!co_await quota->acquire_with_wait_limit(static_cast<std::uint64_t>(wanted), limit))
        co_return yield_for_gc();
      // Raised as soon as quota is granted, so the count matches what was taken even if the write
      // below fails.
      file.reserved += wanted;
    }
  }
  auto written = co_await (*client)->runtime()->blocking(
      [path = file.path, bytes, position] { return write_all_at(path, bytes, position); });
  // -1 stands for a task that did not finish, which has no errno; positive values are real errno
  // codes.
  const int error = written ? *written : -1;
  if (error != 0) {
    const auto text = error < 0 ? std::string("background task failed")
                                : platform::text::os_error_text(error);
    co_await count_for_bucket(*wc, "kivclient.write.file.failed");
    platform::log::error(common::common_target(),
                         "[local_file] write failed, path={}, bucket={}, key={}, offset={}, err={}",
                         file.path, wc->bucket, wc->key.get(), position, text);
    co_return part_fail(text);
  }
  // Recorded only after the full write. After a failure the range stays unwritten, even if some
  // bytes reached the file.
  file.written.insert(position, position + length);
  co_return PartResult<void>{};
}

}  // namespace

boost::asio::awaitable<PartResult<void>> write_local(PartInnerData& local,
                                                     std::shared_ptr<WriteContext> wc,
                                                     platform::bytes::Bytes bytes,
                                                     std::int64_t position) {
  if (auto* memory = std::get_if<MemoryData>(&local)) {
    // Must come before the cast below, which would turn a negative position into a huge offset.
    if (position < 0)
      co_return part_fail(fmt::format("invalid negative local write offset {}", position));
    auto& buffer = memory->buffer.data();
    const auto end = static_cast<std::size_t>(position) + bytes.size();
    // A write of 3 bytes at 6 into a 4-byte buffer resizes it to 9, so bytes 4 and 5 read as
    // zeros. The buffer never shrinks here.
    if (buffer.size() < end) buffer.resize(end, 0);
    std::memcpy(buffer.data() + position, bytes.data(), bytes.size());
    co_return PartResult<void>{};
  }
  co_return co_await write_file(std::get<FileData>(local), std::move(wc), std::move(bytes),
                                position);
}

boost::asio::awaitable<KivResult<FileData>> create_local_file(std::string path,
                                                              std::shared_ptr<WriteContext> wc) {
  auto client = wc->client_or_error();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto opened = co_await (*client)->runtime()->blocking([path] {
    // Private to the user: the file holds object data in the clear.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
  // The task's own failure comes first; only a task that ran has an open result to check.
  if (!opened) co_return fail(opened.error().message);
  if (*opened != 0) co_return fail(platform::text::os_error_text(*opened));
  // The file starts with no written ranges and nothing reserved, so the first write counts all its
  // bytes as new.
  co_return FileData{.path = std::move(path), .slot = nullptr, .written = {}, .reserved = 0};
}

}  // namespace kivnativeclient_core::random_write_stream
