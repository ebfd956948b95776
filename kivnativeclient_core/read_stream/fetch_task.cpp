#include "kivnativeclient_core/read_stream/fetch_task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "kivnativeclient_core/common/consume.h"
#include "kivnativeclient_core/common/record_transfer.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/cancel_race.h"
#include "platform/crc/crc64.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::read_stream {

namespace {

// Whatever way the task ends (its frame destroyed included), the channel is
// closed and the range length is known, so no reader waits for it forever.
struct TaskEnd {
  FetcherParts parts;
  ~TaskEnd() {
    parts.budget->channel.close();
    parts.control->set_once(-1);
  }
};

bool stopped(const FetchTaskInput& in) {
  return in.parts.budget->channel.is_closed() || in.shut_down->load();
}

std::optional<std::string> known_etag(const ObjectInfoCell& info) {
  auto object = info.get();
  if (!object || object->etag.empty()) return std::nullopt;
  return std::move(object->etag);
}

boost::asio::awaitable<KivResult<UniGetObjectOutput>> ranged_request(FetchTaskInput& in,
                                                                     std::int64_t first,
                                                                     std::int64_t last) {
  const auto& info = *in.info;
  std::string range = fmt::format("bytes={}-{}", first, last);
  if (const auto& part = info.uploaded_part()) {
    return in.client->get_uploaded_part_async(info.bucket(), info.key(), part->upload_id,
                                              part->part_number, known_etag(info), std::move(range),
                                              in.sse);
  }
  return in.client->get_object_async(info.bucket(), info.key(), info.version_id(), known_etag(info),
                                     std::move(range), in.sse);
}

void publish_failure(FetchTaskInput& in, std::optional<KivError> error) {
  in.info->publish(ObjectInfo{
      .etag = "", .error = std::move(error), .crc32c = std::nullopt, .size = -1, .crc64 = 0});
  in.publish_target->set_once(-1);
}

boost::asio::awaitable<void> send_failure(FetchTaskInput& in, KivError error) {
  Chunk chunk = Chunk::failure(std::move(error));
  (void)co_await send_chunk(std::move(chunk), *in.parts.budget);
}

void count_request(FetchTaskInput& in, std::chrono::steady_clock::time_point started) {
  in.requests->count.fetch_add(1);
  in.requests->cost_ms.fetch_add(elapsed_ms(started));
}

boost::asio::awaitable<void> drain(ByteStreamPtr body, std::int64_t consumed, std::int64_t total) {
  if (!body) co_return;
  co_await common::consume_to_eof(std::nullopt, std::move(body),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(consumed, 0)),
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)));
}

bool is_invalid_range(const KivError& error) {
  const auto* server = error.server();
  return server && server->status_code == 416;
}

}  // namespace

boost::asio::awaitable<bool> publish_from_head(FetchTaskInput& in) {
  const auto& info = *in.info;
  auto cancelled = in.cancel->registration();
  if (in.shut_down->load()) co_return false;
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await or_cancelled(
      in.client->head_object_async(info.bucket(), info.key(), info.version_id(), in.sse),
      std::move(cancelled));
  if (!answer) {
    platform::log::debug(kTarget, "[read_stream] head object in bucket {} with key {} aborted",
                         info.bucket(), info.key());
    co_return false;
  }
  count_request(in, started);
  if (!*answer) {
    KivError error = std::move(answer->error());
    publish_failure(in, error);
    platform::log::error(kTarget, "[read_stream] head object in bucket {} with key {} failed, {}",
                         info.bucket(), info.key(), error.format_message());
    co_await send_failure(in, std::move(error));
    co_return false;
  }
  const UniObject& object = (*answer)->object;
  in.info->publish(ObjectInfo{.etag = object.etag,
                              .error = std::nullopt,
                              .crc32c = object.crc32c,
                              .size = object.size,
                              .crc64 = object.crc64});
  in.publish_target->set_once(
      std::min(in.length, std::max<std::int64_t>(object.size - in.start, 0)));
  co_return true;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KivResult<std::int64_t> object_size_from_response(std::string_view content_range,
                                                  std::int64_t content_length,
                                                  std::string_view bucket, std::string_view key) {
  if (content_range.empty()) return content_length;
  const auto failed = [&] {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("parse content range for object [{}] in bucket [{}] failed", key, bucket)));
  };
  const auto slash = content_range.find('/');
  if (slash == std::string_view::npos ||
      content_range.find('/', slash + 1) != std::string_view::npos)
    return failed();
  std::string_view total = content_range.substr(slash + 1);
  bool negative = false;
  if (!total.empty() && (total.front() == '+' || total.front() == '-')) {
    negative = total.front() == '-';
    total.remove_prefix(1);
  }
  if (total.empty()) return failed();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
  if (ec != std::errc{} || end != total.data() + total.size()) return failed();
  return negative ? -value : value;
}

boost::asio::awaitable<std::optional<BodyItem>> next_body_item(FetchTaskInput& in,
                                                               platform::bytes::ByteStream& body) {
  auto cancelled = in.cancel->registration();
  std::optional<BodyItem> result;
  if (!in.shut_down->load()) {
    const auto wait_started = std::chrono::steady_clock::now();
    const std::int64_t wall_start = wall_clock_ms();
    auto item = co_await or_cancelled(body.next(), std::move(cancelled));
    if (item) {
      in.requests->cost_ms.fetch_add(elapsed_ms(wait_started));
      result.emplace(BodyItem{std::move(*item), wall_start});
    }
  }
  if (!result)
    platform::log::debug(kTarget, "[read_stream] read data in bucket {} with key {} aborted",
                         in.info->bucket(), in.info->key());
  co_return result;
}

std::size_t read_ahead_lanes(const platform::async::Runtime& runtime, std::size_t ranges) {
  const std::size_t shards = runtime.worker_count();
  return shards > 1 ? std::clamp<std::size_t>(ranges, 1, shards - 1) : 0;
}

platform::async::JoinHandle<void> spawn_fetch_task(FetchTaskInput input, FetchPlacement placement,
                                                   std::size_t lane) {
  auto runtime = input.client->runtime();
  if (placement == FetchPlacement::beside_reader) {
    // A reader on a worker reads on that shard; a blocking caller reads on its
    // own thread, and its current fetcher runs on the caller's worker.
    if (const std::size_t beside = runtime->worker_count() - 1; beside > 0) {
      const std::size_t here = runtime->current_shard().value_or(runtime->caller_shard());
      return runtime->spawn_on((here + 1 + lane % beside) % runtime->worker_count(),
                               run_fetch_task(std::move(input)));
    }
    placement = FetchPlacement::spread;
  }
  if (placement == FetchPlacement::spread)
    return runtime->spawn_spread(run_fetch_task(std::move(input)));
  return runtime->spawn(run_fetch_task(std::move(input)));
}

boost::asio::awaitable<void> run_fetch_task(FetchTaskInput input) {
  TaskEnd end{input.parts};
  if (input.shut_down->load()) co_return;
  // The permit (if any) lives in `input` until the task ends.
  const bool cached =
      input.resources.block_cache && !(input.publish_target && input.info->uploaded_part());
  if (!cached) {
    co_await fetch_range(input);
  } else if (!input.publish_target) {
    co_await fetch_cached_blocks(input);
  } else if (co_await publish_from_head(input)) {
    // The cache needs the object's etag before it can look up a block.
    co_await fetch_cached_blocks(input);
  }
}

namespace {

// Where one ranged read stands across its requests: a retry continues from
// the first byte not yet received.
struct RangeProgress {
  std::int64_t offset = 0;
  std::int64_t received = 0;
  std::int64_t expected = 0;
  std::int64_t retries_left = 0;
  std::int64_t chunk_offset = 0;
  std::optional<platform::crc::Crc64> crc;
};

void store_crc(const FetchTaskInput& in, const RangeProgress& p) {
  if (p.crc) in.parts.crc_cell->store(p.crc->value());
}

enum class BodyEnd { Retry, Done };

// Reads one response body piece by piece into the fetcher's channel. The
// caller races the whole body against the stream's cancellation once, instead
// of every piece racing it: a body comes in hundreds of pieces, and each race
// costs two spawned coroutines and a registration.
boost::asio::awaitable<BodyEnd> read_body_pieces(FetchTaskInput& in, UniGetObjectOutput& response,
                                                 RangeProgress& p) {
  const auto& info = *in.info;
  std::int64_t response_received = 0;
  for (;;) {
    // Given back at the end of the round for whatever the piece did not fill.
    QuotaPermit room = co_await reserve_read_ahead_room(in);
    if (stopped(in)) {
      co_await drain(std::move(response.body), response_received, response.size);
      co_return BodyEnd::Done;
    }
    // Each piece gives the shard's other tasks their turn, as a socket read
    // does, even when the body hands out bytes it already holds.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    const bool after_waiting = std::exchange(in.waited_for_room, false);
    const auto wait_started = std::chrono::steady_clock::now();
    const std::int64_t wall_start = wall_clock_ms();
    auto item = co_await response.body->next();
    in.requests->cost_ms.fetch_add(elapsed_ms(wait_started));
    if (!item) {
      // The stream closed while this read was in flight: the read was cut off
      // for it and nobody waits for its outcome. The race around the body
      // logs the abort.
      const auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      if (cancel_state.cancelled() != boost::asio::cancellation_type::none || stopped(in)) {
        co_return BodyEnd::Done;
      }
      const std::string& failure = item.error();
      platform::log::error(kTarget, "[read_stream] read object in bucket {} with key {} failed, {}",
                           info.bucket(), info.key(), failure);
      // The body sat unread while this task waited for quota room, as long as
      // its reader paused: a time-out or a connection the server closed in
      // that time is the client's own doing and costs no retry. A failure on
      // any other read still counts, so a failing service ends as before.
      if (after_waiting) {
        platform::log::info(kTarget,
                            "[read_stream] read object in bucket {} with key {} again from offset "
                            "{}, its body was held while waiting for buffer room",
                            info.bucket(), info.key(), p.offset);
        co_return BodyEnd::Retry;
      }
      if (p.retries_left < 1) {
        co_await send_failure(in, KivError::client_error_from_string(
                                      fmt::format("read object [{}] in bucket [{}] failed, {}",
                                                  info.key(), info.bucket(), failure)));
        co_return BodyEnd::Done;
      }
      --p.retries_left;
      co_return BodyEnd::Retry;
    }
    if (!*item) {
      // The body ended; bytes still missing leave the reader with a closed
      // channel before the range is complete, which it reports.
      if (p.received >= p.expected) store_crc(in, p);
      co_return BodyEnd::Done;
    }
    Bytes buffer = std::move(**item);
    const auto n = static_cast<std::int64_t>(buffer.size());
    co_await common::record_transfer(*in.metrics, "get_object", info.bucket(), wall_start, n,
                                     common::Direction::Read, true);
    response_received += n;
    // Bytes past the range are never handed on, whatever the server sent.
    if (p.received + n > p.expected)
      buffer = buffer.slice(0, static_cast<std::size_t>(p.expected - p.received));
    p.received += static_cast<std::int64_t>(buffer.size());
    p.offset += static_cast<std::int64_t>(buffer.size());
    if (p.crc) p.crc->update(buffer.span());
    if (p.received < p.expected) {
      if (!co_await deliver_chunks(std::move(buffer), in, p.chunk_offset, &room)) {
        co_await drain(std::move(response.body), response_received, response.size);
        co_return BodyEnd::Done;
      }
      continue;
    }
    store_crc(in, p);
    (void)co_await deliver_chunks(std::move(buffer), in, p.chunk_offset, &room);
    room.reset();
    co_await drain(std::move(response.body), response_received, response.size);
    co_return BodyEnd::Done;
  }
}

}  // namespace

boost::asio::awaitable<void> fetch_range(FetchTaskInput& in) {
  const auto& info = *in.info;
  RangeProgress p{.offset = in.start,
                  .received = 0,
                  .expected = 0,
                  .retries_left = in.retry_count,
                  .chunk_offset = in.start,
                  .crc = std::nullopt};
  if (in.parts.crc_cell) p.crc.emplace();
  const std::int64_t last = in.start + in.length - 1;

  for (;;) {
    auto cancelled = in.cancel->registration();
    // Giving up before anything is known publishes nothing: the stream then
    // starts a new fetcher that learns it, never mistaking this for an empty object.
    if (stopped(in)) co_return;
    const auto started = std::chrono::steady_clock::now();
    auto answer = co_await or_cancelled(ranged_request(in, p.offset, last), std::move(cancelled));
    if (!answer) {
      if (info.uploaded_part())
        platform::log::debug(kTarget,
                             "[read_stream] get uploaded part in bucket {} with key {} aborted",
                             info.bucket(), info.key());
      else
        platform::log::debug(kTarget, "[read_stream] get object in bucket {} with key {} aborted",
                             info.bucket(), info.key());
      co_return;
    }
    count_request(in, started);
    if (!*answer) {
      KivError error = std::move(answer->error());
      // A range that starts past the end of an object of unknown size: learn
      // the size instead, so that the reader sees the end of the object.
      if (in.publish_target && !info.uploaded_part() && is_invalid_range(error)) {
        (void)co_await publish_from_head(in);
        co_return;
      }
      if (in.publish_target) publish_failure(in, error);
      platform::log::error(kTarget, "[read_stream] get object in bucket {} with key {} failed, {}",
                           info.bucket(), info.key(), error.format_message());
      co_await send_failure(in, std::move(error));
      co_return;
    }
    UniGetObjectOutput response = std::move(**answer);
    if (in.publish_target) {
      auto total = object_size_from_response(response.content_range, response.size, info.bucket(),
                                             info.key());
      if (!total) {
        publish_failure(in, total.error());
        platform::log::error(kTarget,
                             "[read_stream] parse content range in bucket {} with key {} failed",
                             info.bucket(), info.key());
        co_await send_failure(in, std::move(total.error()));
        co_await drain(std::move(response.body), 0, response.size);
        co_return;
      }
      // A part of an upload in progress is not the object: its etag and
      // checksums must not stand for the object's.
      if (info.uploaded_part())
        in.info->publish(ObjectInfo{
            .etag = "", .error = std::nullopt, .crc32c = std::nullopt, .size = *total, .crc64 = 0});
      else
        in.info->publish(ObjectInfo{.etag = response.etag,
                                    .error = std::nullopt,
                                    .crc32c = response.crc32c,
                                    .size = *total,
                                    .crc64 = response.crc64});
      p.expected = std::min(in.length, std::max<std::int64_t>(*total - in.start, 0));
      in.publish_target->set_once(p.expected);
    } else {
      if (!info.uploaded_part()) in.info->fill_crc32c(response.crc32c);
      p.expected = co_await in.parts.control->wait_length();
    }
    if (p.received >= p.expected) {
      store_crc(in, p);
      co_await drain(std::move(response.body), 0, response.size);
      co_return;
    }

    // Waits before this response held no body of it.
    in.waited_for_room = false;
    // Registered before the body's first stop check, so no shutdown is missed.
    auto body_cancelled = in.cancel->registration();
    auto body_end =
        co_await or_cancelled(read_body_pieces(in, response, p), std::move(body_cancelled));
    if (!body_end) {
      platform::log::debug(kTarget, "[read_stream] read data in bucket {} with key {} aborted",
                           info.bucket(), info.key());
      co_return;
    }
    if (*body_end == BodyEnd::Done) co_return;
  }
}

}  // namespace kivnativeclient_core::read_stream
