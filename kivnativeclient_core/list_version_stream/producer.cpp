#include "kivnativeclient_core/list_version_stream/producer.h"

#include <chrono>
#include <deque>
#include <string_view>

#include "kivnativeclient_core/metrics/audit_target.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::list_version_stream {

namespace asio = boost::asio;
using platform::async::Sender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTag = "list_version_stream";

// The position of one page.
struct Position {
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
};

// One listed page on its way to the queue.
struct PageParts {
  ReadAheadRemaining<UniObjectVersion> versions;
  std::vector<UniDeleteMarker> delete_markers;
  std::optional<std::vector<std::string>> common_prefixes;
  Position at;
  bool finished = false;
};

ListVersionPage make_page(const Position& at) {
  return ListVersionPage{
      .prefix = at.prefix, .key_marker = at.key_marker, .version_id_marker = at.version_id_marker};
}

// Sends one page, in read-ahead chunks when the producer reads ahead. False when
// the task must end (queue closed or stream stopped).
asio::awaitable<bool> hand_over(const ProducerArgs& args, Sender<ListVersionItem>& sender,
                                PageParts& parts) {
  // Without versions there is nothing to open: delete markers and common prefixes
  // go out in one item. A listing without delimiter still sends such a page in
  // its turn of the read-ahead limiter: it first waits for a permit, which it
  // gives back at once.
  if (!args.read_ahead || parts.versions.left() == 0) {
    if (args.read_ahead && args.delimiter.empty() && !parts.delete_markers.empty()) {
      auto acquiring = acquire_read_ahead_permit(args.read_ahead->limiter, args.stop);
      auto permit = co_await std::move(acquiring);
      // Ended by the stream's close: nothing was sent, nothing is logged.
      if (!permit) co_return false;
    }
    ListVersionItem item{parts.finished, make_page(parts.at)};
    item.result->versions = std::move(parts.versions.entries);
    item.result->delete_markers = std::move(parts.delete_markers);
    item.result->common_prefixes = std::move(parts.common_prefixes);
    const bool sent = co_await listing::send_item(sender, item, kTag, args.bucket);
    co_return sent;
  }
  auto make_item = [&parts](ReadAheadChunk<UniObjectVersion> chunk, bool page_done) {
    ListVersionItem item{page_done && parts.finished, make_page(parts.at)};
    item.result->versions = std::move(chunk.entries);
    item.result->read_streams = std::move(chunk.streams);
    if (page_done) {
      item.result->delete_markers = std::move(parts.delete_markers);
      item.result->common_prefixes = std::move(parts.common_prefixes);
    }
    return item;
  };
  auto sending = listing::send_read_ahead_chunks(*args.read_ahead, args.stop, sender,
                                                 parts.versions, kTag, args.bucket, make_item);
  co_return co_await std::move(sending);
}

}  // namespace

std::tuple<std::vector<UniObjectVersion>, std::vector<UniDeleteMarker>,
           std::optional<std::vector<std::string>>>
page_to_batch(std::vector<UniObjectVersion> versions, std::vector<UniDeleteMarker> delete_markers,
              std::vector<UniCommonPrefix> common_prefixes) {
  std::optional<std::vector<std::string>> prefixes;
  if (!common_prefixes.empty()) {
    prefixes.emplace();
    prefixes->reserve(common_prefixes.size());
    for (auto& common : common_prefixes) prefixes->push_back(std::move(common.prefix));
  }
  return {std::move(versions), std::move(delete_markers), std::move(prefixes)};
}

asio::awaitable<void> background_list(ProducerArgs args, Sender<ListVersionItem> sender) {
  const std::string id = listing::new_task_id();
  platform::log::info(metrics::audit_target(),
                      "[list_version_stream] background list started, bucket: {}, prefix: {}, "
                      "id: {}",
                      args.bucket, args.prefix, id);
  std::uint64_t total_count = 0;
  listing::RequestCounters requests;
  const auto started_at = Clock::now();

  const bool delimited = !args.delimiter.empty();
  Position current{args.prefix, args.key_marker, args.version_id_marker};
  std::deque<std::string> pending_prefixes;
  bool finished = false;
  while (!finished) {
    // Closed since the last send: no further request. Nothing failed to send,
    // so nothing is logged.
    if (args.stop.is_cancelled()) break;
    auto request = listing::counted_request(
        listing::list_versions(args.backend, args.metrics, args.bucket, current.prefix,
                               args.delimiter, current.key_marker, current.version_id_marker,
                               args.max_keys),
        requests);
    auto result = co_await std::move(request);
    if (!result) {
      auto failing = listing::send_failure(sender, std::move(result.error()), kTag, "list versions",
                                           args.bucket);
      co_await std::move(failing);
      break;
    }
    UniListVersionsOutput page = std::move(*result);
    const Position at = current;
    // A truncated page without markers cannot be continued: asking again with the
    // same markers would list the same page for ever.
    const bool prefix_done =
        !page.is_truncated || (page.next_key_marker.empty() && page.next_version_id_marker.empty());
    if (!prefix_done) {
      current.key_marker = page.next_key_marker;
      current.version_id_marker = page.next_version_id_marker;
    }
    if (!delimited) {
      finished = prefix_done;
    } else {
      if (args.delimiter_recursive) {
        for (const auto& common : page.common_prefixes) pending_prefixes.push_back(common.prefix);
      }
      finished = prefix_done && (pending_prefixes.empty() || !args.delimiter_recursive);
    }
    // No structured bindings here: g++ 12 mislays them in coroutine frames.
    auto parts = page_to_batch(std::move(page.versions), std::move(page.delete_markers),
                               std::move(page.common_prefixes));
    PageParts page_parts{.versions = {.entries = std::move(std::get<0>(parts))},
                         .delete_markers = std::move(std::get<1>(parts)),
                         .common_prefixes = std::move(std::get<2>(parts)),
                         .at = at,
                         .finished = finished};
    if (!delimited) page_parts.common_prefixes.reset();
    total_count += page_parts.versions.left() + page_parts.delete_markers.size();
    if (page_parts.common_prefixes) total_count += page_parts.common_prefixes->size();

    const bool sent = co_await hand_over(args, sender, page_parts);
    if (!sent) break;
    if (finished) break;
    if (delimited && prefix_done) {
      current = Position{std::move(pending_prefixes.front()), {}, {}};
      pending_prefixes.pop_front();
    }
  }
  platform::log::info(metrics::audit_target(),
                      "[list_version_stream] background list finished, bucket: {}, prefix: {}, "
                      "total count: {}, request count: {}, request_cost: {} ms, total cost: {} "
                      "ms, id: {}",
                      args.bucket, args.prefix, total_count, requests.count, requests.cost_ms,
                      listing::elapsed_ms(started_at), id);
}

}  // namespace kivnativeclient_core::list_version_stream
