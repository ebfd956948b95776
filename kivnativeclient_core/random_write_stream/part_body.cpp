/*
 * Turns one part's data into a request body in two stages. build_body_stream works under the
 * part's read lock and fixes an ordered plan of memory copies, local file ranges, zeros and remote
 * ranges. feed_body then runs the plan without that lock: a Feeder opens the sources, sends the
 * pieces in order and stops at the first error or when the receiver is gone. Memory is captured in
 * the plan, but file and remote pieces are only positions, so their sources must still be readable
 * when the feeder gets to them.
 */
#include "kivnativeclient_core/random_write_stream/part_body.h"

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/part_materialise.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using platform::bytes::Bytes;

// A read-only descriptor of the local data file, closed with the feeder.
class LocalFile {
 public:
  explicit LocalFile(int fd) : fd_(fd) {}
  // Copying is deleted because two owners would close the same descriptor twice.
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Exactly `length` bytes at `offset`, or the error text (end of file included).
std::expected<Bytes, std::string> read_exact(int fd, std::int64_t offset, std::size_t length) {
  std::vector<std::uint8_t> buffer(length);
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, so the loop continues from what is filled. Reaching
  // the end of the file early is an error, because a short piece would make the body shorter than
  // planned.
  while (filled < length) {
    const auto n = ::pread(fd, buffer.data() + filled, length - filled,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(filled)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::text::os_error_text(errno));
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    filled += static_cast<std::size_t>(n);
  }
  return Bytes::from_vector(std::move(buffer));
}

// Runs one plan for one receiver. The feed_ methods and send() share a convention: true means go
// on, false means the body is over, either because the receiver is gone or because an error was
// already sent.
class Feeder {
 public:
  Feeder(BodyPlan plan, std::shared_ptr<WriteContext> wc, BodySender sender)
      : plan_(std::move(plan)), wc_(std::move(wc)), sender_(std::move(sender)) {}

  boost::asio::awaitable<void> run() {
    co_await feed();
    // Reached however feed() ended, so a remote stream that was opened is closed after errors and
    // early stops too.
    if (!remote_) co_return;
    auto closing = std::exchange(remote_, nullptr);
    co_await ReadStream::close_async(std::move(closing));
  }

 private:
  // False: stop (the receiver is gone or an error was sent).
  boost::asio::awaitable<bool> send(Bytes bytes) {
    BodyItem item{std::move(bytes)};
    co_return co_await send_body_item(sender_, std::move(item));
  }
  boost::asio::awaitable<bool> send_error(BodyErrorKind kind, std::string message) {
    BodyItem item{BodyError{kind, std::move(message)}};
    // The send result does not matter, as feeding stops either way. Returning false lets callers
    // pass this straight on as their own result.
    co_await send_body_item(sender_, std::move(item));
    co_return false;
  }

  boost::asio::awaitable<void> feed() {
    auto client = wc_->client_or_error();
    // A missing client is fatal at this point only for plans with a local file, whose blocking
    // reads need its runtime.
    if (plan_.local_file_path) {
      if (!client) {
        auto message = error_text(client.error());
        co_await send_error(BodyErrorKind::Other, std::move(message));
        co_return;
      }
      auto job = [path = *plan_.local_file_path] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // One int carries both outcomes: a descriptor when it is not negative, otherwise the
        // negated errno. A task that failed is mapped to -EIO below to fit the same scheme.
        return fd >= 0 ? fd : -errno;
      };
      const auto handle = (*client)->runtime()->spawn_blocking(std::move(job));
      auto opened = co_await handle.join();
      const int fd = opened ? *opened : -EIO;
      if (fd < 0) {
        co_await count_for_bucket(*wc_, "kivclient.open.file.failed");
        co_await send_error(BodyErrorKind::Other, platform::text::os_error_text(-fd));
        co_return;
      }
      local_.emplace(fd);
    }
    // One remote stream serves all the remote pieces, and it is opened only if the plan has at
    // least one.
    const bool any_remote = std::ranges::any_of(plan_.pieces, [](const BodyPiece& piece) {
      return std::holds_alternative<RemotePiece>(piece);
    });
    if (any_remote && plan_.remote_read) {
      auto opened = co_await open_remote_read_stream(*plan_.remote_read, *wc_, wc_->part_size);
      if (opened)
        remote_ = std::move(*opened);
      else
        remote_error_ = error_text(opened.error());
    }
    // Plan order is body order, so the pieces must be sent strictly one after another.
    for (auto& piece : plan_.pieces) {
      bool go_on = true;
      if (auto* buffer = std::get_if<BufferPiece>(&piece))
        go_on = co_await feed_buffer(buffer->bytes);
      else if (auto* file = std::get_if<LocalFilePiece>(&piece))
        go_on = co_await feed_file(*file);
      else if (auto* zeros = std::get_if<ZerosPiece>(&piece))
        go_on = co_await feed_zeros(*zeros);
      else
        go_on = co_await feed_remote(std::get<RemotePiece>(piece));
      if (!go_on) co_return;
    }
  }

  boost::asio::awaitable<bool> feed_buffer(const Bytes& bytes) {
    // Slices of at most body_chunk_size go out one by one; an empty buffer sends nothing and still
    // counts as success.
    for (std::size_t pos = 0; pos < bytes.size(); pos += body_chunk_size) {
      auto chunk = bytes.slice(pos, std::min(body_chunk_size, bytes.size() - pos));
      if (!co_await send(std::move(chunk))) co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<bool> feed_zeros(const ZerosPiece& zeros) {
    for (std::int64_t pos = zeros.start; pos < zeros.end;) {
      const auto n = std::min<std::int64_t>(body_chunk_size, zeros.end - pos);
      // Every chunk is cut from the start of the same zero block, so that block must be at least
      // body_chunk_size long. Only the length of the piece matters, not its position.
      auto chunk = zero_megabyte().slice(0, static_cast<std::size_t>(n));
      if (!co_await send(std::move(chunk))) co_return false;
      pos += n;
    }
    co_return true;
  }

  boost::asio::awaitable<bool> feed_file(const LocalFilePiece& file) {
    if (!local_)
      co_return co_await send_error(BodyErrorKind::Other,
                                    "local file is missing for force recycle upload");
    auto client = wc_->client_or_error();
    if (!client) {
      auto message = error_text(client.error());
      co_return co_await send_error(BodyErrorKind::Other, std::move(message));
    }
    for (std::int64_t pos = file.start; pos < file.end;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::int64_t>(body_chunk_size, file.end - pos));
      // The read is positional and awaited before the next one starts, so local_ keeps the
      // descriptor open for as long as the job uses it.
      auto job = [fd = local_->fd(), pos, n] { return read_exact(fd, pos, n); };
      const auto handle = (*client)->runtime()->spawn_blocking(std::move(job));
      auto read = co_await handle.join();
      // Two layers can fail: the blocking task itself, then the read inside it.
      if (!read) co_return co_await send_error(BodyErrorKind::Other, read.error().message);
      if (!*read) co_return co_await send_error(BodyErrorKind::Other, read->error());
      if (!co_await send(std::move(**read))) co_return false;
      pos += static_cast<std::int64_t>(n);
    }
    co_return true;
  }

  std::string remote_key() const { return plan_.remote_read ? plan_.remote_read->key : ""; }

  boost::asio::awaitable<bool> feed_remote(const RemotePiece& piece) {
    // Also the place where a failed open of the remote stream comes to light.
    if (!remote_) {
      auto message = fmt::format(
          "remote stream is missing for force recycle upload, stream_id=[{}] bucket=[{}] "
          "key=[{}] remote_key=[{}] range=[{}, {})",
          wc_->stream_id, wc_->bucket, wc_->key.get(), remote_key(), piece.start, piece.end);
      if (remote_error_) message += fmt::format(", {}", *remote_error_);
      co_return co_await send_error(BodyErrorKind::Other, std::move(message));
    }
    const auto& remote = *plan_.remote_read;
    for (std::int64_t pos = piece.start; pos < piece.end;) {
      // Piece positions count from the start of the part, while the stream is addressed by object
      // offset. With remote.offset 16, pos 3 reads from 19.
      const std::int64_t source_offset = remote.offset + pos;
      // Asks for all that remains, but a chunk may be shorter; the loop then asks again from the
      // new position.
      auto chunk = co_await ReadStream::read_async(remote_, source_offset, piece.end - pos, true);
      if (!chunk) {
        platform::log::error(
            common::common_target(),
            "[random_read_write_stream] force recycle read remote failed, stream_id={} bucket={} "
            "key={} remote_key={} version_id={} etag_obj_size={} stream_offset={} remaining={} "
            "seg=[{}, {}) err={}",
            wc_->stream_id, wc_->bucket, wc_->key.get(), remote.key, remote.etag,
            remote.source_size, source_offset, piece.end - pos, piece.start, piece.end,
            error_text(chunk.error()));
        auto message = error_text(chunk.error());
        co_return co_await send_error(BodyErrorKind::Other, std::move(message));
      }
      // No chunk means the object ended before the piece did. An empty chunk would leave pos where
      // it is and repeat the same read forever, so both end the body as UnexpectedEof.
      if (!*chunk || (*chunk)->size() == 0) {
        auto message =
            !*chunk ? fmt::format(
                          "unexpected EOF when reading remote segment [{}, {}), "
                          "stream_id={} bucket={} key={} remote_key={} version_id={} "
                          "obj_size={} stream_offset={}",
                          piece.start, piece.end, wc_->stream_id, wc_->bucket, wc_->key.get(),
                          remote.key, remote.etag, remote.source_size, source_offset)
                    : fmt::format(
                          "remote segment [{}, {}) returned empty chunk at pos {}, "
                          "aborting to avoid infinite loop, stream_id={} bucket={} key={} "
                          "remote_key={} version_id={} obj_size={} stream_offset={}",
                          piece.start, piece.end, pos, wc_->stream_id, wc_->bucket, wc_->key.get(),
                          remote.key, remote.etag, remote.source_size, source_offset);
        platform::log::error(common::common_target(), "[random_read_write_stream] {}", message);
        co_return co_await send_error(BodyErrorKind::UnexpectedEof, std::move(message));
      }
      // Clipped to the piece, so a longer chunk cannot push extra bytes into the body and shift
      // what follows.
      const auto n =
          std::min<std::int64_t>(static_cast<std::int64_t>((*chunk)->size()), piece.end - pos);
      auto piece_bytes = (*chunk)->slice(0, static_cast<std::size_t>(n));
      if (!co_await send(std::move(piece_bytes))) co_return false;
      pos += n;
    }
    co_return true;
  }

  BodyPlan plan_;
  std::shared_ptr<WriteContext> wc_;
  BodySender sender_;
  // Engaged only when the plan names a local file and it was opened.
  std::optional<LocalFile> local_;
  std::shared_ptr<ReadStream> remote_;
  std::optional<std::string> remote_error_;
};

}  // namespace

boost::asio::awaitable<KivResult<BodyPlan>> build_body_stream(std::shared_ptr<PartData> data,
                                                              std::shared_ptr<WriteContext> wc,
                                                              std::int64_t first_offset,
                                                              std::int64_t length) {
  // Held until the plan is complete, so ranges, local data and remote source are all seen in one
  // consistent state.
  auto guard = co_await data->lock.read();
  if (!guard) co_return fail("part data lock is gone");
  BodyPlan plan;
  std::int64_t remote_length = 0;
  // A blocked part cannot fall back on remote bytes: remote_length stays 0, and the written and
  // zero ranges together must cover [0, length), or the call is refused.
  if (!is_blocked_uploaded_part(*wc, *data)) {
    plan.remote_read = remote_segment_source(data->remote_source, first_offset, length);
    if (plan.remote_read) remote_length = plan.remote_read->length;
  } else if (!data->covered.union_covers(data->zero_ranges, 0, length)) {
    // Unlocked before notifying, here and at the end, so that woken waiters do not run into this
    // read lock.
    guard->unlock();
    data->changed->notify_waiters();
    // Part numbers start at 1: with a part size of 8, offset 16 gives 16 / 8 + 1 = 3.
    co_return std::unexpected(
        uploaded_part_read_unsupported(*wc, first_offset / wc->part_size + 1));
  }
  const auto segments = plan_segments(data->covered, data->zero_ranges, length, remote_length);
  for (const auto& segment : segments.segments) {
    if (segment.start >= segment.end) continue;
    switch (segment.kind) {
      case SegmentKind::Local:
        // A range marked as written with no local data behind it is sent as zeros.
        if (!data->local) {
          plan.pieces.emplace_back(ZerosPiece{segment.start, segment.end});
        } else if (const auto* memory = std::get_if<MemoryData>(&*data->local)) {
          // Bytes the buffer never held read as zeros.
          std::vector<std::uint8_t> copy(static_cast<std::size_t>(segment.end - segment.start), 0);
          const auto& held = memory->buffer.data();
          // For segment [4, 12) over a buffer of 10 bytes, from is 4 and min(8, 6) = 6 bytes are
          // copied; the last 2 keep their zeros. Because this is a copy, later writes to the part
          // do not alter the body.
          const auto from = static_cast<std::size_t>(segment.start);
          if (from < held.size())
            std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(from),
                        std::min(copy.size(), held.size() - from), copy.begin());
          plan.pieces.emplace_back(BufferPiece{Bytes::from_vector(std::move(copy))});
        } else {
          // Only the path is stored; the feeder opens it once for all the file pieces.
          if (!plan.local_file_path) plan.local_file_path = std::get<FileData>(*data->local).path;
          plan.pieces.emplace_back(LocalFilePiece{segment.start, segment.end});
        }
        break;
      case SegmentKind::FromRemote:
        plan.pieces.emplace_back(RemotePiece{segment.start, segment.end});
        break;
      case SegmentKind::Zero:
        plan.pieces.emplace_back(ZerosPiece{segment.start, segment.end});
        break;
    }
  }
  guard->unlock();
  data->changed->notify_waiters();
  co_return plan;
}

boost::asio::awaitable<void> feed_body(BodyPlan plan, std::shared_ptr<WriteContext> wc,
                                       BodySender sender) {
  // The feeder lives in this coroutine's frame and owns the plan, the context and the sender until
  // run() has finished, including the close of the remote stream.
  Feeder feeder(std::move(plan), std::move(wc), std::move(sender));
  co_await feeder.run();
}

}  // namespace kivnativeclient_core::random_write_stream
