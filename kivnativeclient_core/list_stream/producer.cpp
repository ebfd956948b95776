/*
 * Lists a bucket page by page in a background task and queues each page for the consumer.
 * background_list requests a page, works out whether the same prefix goes on, another prefix
 * follows or the listing is over, and gives the result to hand_over, which sends it whole or in
 * read-ahead chunks. The loop ends on the last page, a failed request, a failed send or a stop.
 * Prefix, token and pending prefixes live in the coroutine's own frame, so only the queue and the
 * stop token tie it to the consumer.
 */
#include "kivnativeclient_core/list_stream/producer.h"

#include <chrono>
#include <deque>
#include <string_view>

#include "kivnativeclient_core/metrics/audit_target.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::list_stream {

namespace asio = boost::asio;
using platform::async::Sender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTag = "list_stream";

// One listed page on its way to the queue.
struct PageParts {
  ReadAheadRemaining<UniObject> objects;
  std::optional<std::vector<UniCommonPrefix>> prefixes;
  std::string prefix;
  std::string token;
  // True on the page that ends the whole listing, not merely the current prefix.
  bool finished = false;
};

// Sends one page, in read-ahead chunks when the producer reads ahead. False when
// the task must end (queue closed or stream stopped).
asio::awaitable<bool> hand_over(const ProducerArgs& args, Sender<ListItem>& sender,
                                PageParts& parts) {
  // A page without objects is sent as one item even with read-ahead on, since the chunk loop would
  // send nothing for it and its prefixes or end mark would be lost.
  if (!args.read_ahead || parts.objects.left() == 0) {
    std::optional<std::vector<std::shared_ptr<ReadStream>>> streams;
    // With read-ahead on, a page of prefixes alone carries an empty stream list instead of an
    // absent one.
    if (args.read_ahead && parts.prefixes) streams.emplace();
    ListItem item{parts.finished, ListPage{.objects = std::move(parts.objects.entries),
                                           .prefix = parts.prefix,
                                           .continuation_token = parts.token,
                                           .common_prefixes = std::move(parts.prefixes),
                                           .read_streams = std::move(streams)}};
    const bool sent = co_await listing::send_item(sender, item, kTag, args.bucket);
    co_return sent;
  }
  // Builds the item of one chunk. If the last page splits into three chunks, only the third is
  // marked last and only it carries the common prefixes, so the consumer neither stops early nor
  // sees the prefixes twice. parts is captured by reference and must outlive the sending.
  auto make_item = [&parts](ReadAheadChunk<UniObject> chunk, bool page_done) {
    ListItem item{page_done && parts.finished, ListPage{.objects = std::move(chunk.entries),
                                                        .prefix = parts.prefix,
                                                        .continuation_token = parts.token,
                                                        .read_streams = std::move(chunk.streams)}};
    if (page_done) item.result->common_prefixes = std::move(parts.prefixes);
    return item;
  };
  auto sending = listing::send_read_ahead_chunks(*args.read_ahead, args.stop, sender, parts.objects,
                                                 kTag, args.bucket, make_item);
  co_return co_await std::move(sending);
}

}  // namespace

// For DravikKiv, a start_after equal to a prefix ending in '/' is replaced by an exclusion: prefix
// "a/" with start_after "a/" gives an empty start_after and exclude_key "a/". Other combinations
// pass start_after through, with nothing excluded.
StartAfter choose_start_after(BackendType backend, const std::string& prefix,
                              const std::string& start_after) {
  if (backend == BackendType::DravikKiv && !start_after.empty() && start_after == prefix &&
      start_after.ends_with('/')) {
    return {.start_after = {}, .exclude_key = start_after};
  }
  return {.start_after = start_after, .exclude_key = std::nullopt};
}

std::pair<std::vector<UniObject>, std::optional<std::vector<UniCommonPrefix>>> page_to_batch(
    std::vector<UniObject> objects, std::vector<UniCommonPrefix> common_prefixes) {
  std::optional<std::vector<UniCommonPrefix>> prefixes;
  // An empty prefix list becomes an absent one, so a present list has at least one entry.
  if (!common_prefixes.empty()) prefixes = std::move(common_prefixes);
  return {std::move(objects), std::move(prefixes)};
}

asio::awaitable<void> background_list(ProducerArgs args, Sender<ListItem> sender) {
  const std::string id = listing::new_task_id();
  platform::log::info(metrics::audit_target(),
                      "[list_stream] background list started, bucket:{}, prefix: {}, id: {}",
                      args.bucket, args.prefix, id);
  std::uint64_t total_count = 0;
  listing::RequestCounters requests;
  const auto started_at = Clock::now();

  const bool delimited = !args.delimiter.empty();
  std::string current_prefix = args.prefix;
  std::string token = args.continuation_token;
  std::string start_after = args.start_after;
  std::deque<std::string> pending_prefixes;
  bool finished = false;
  while (!finished) {
    // Closed since the last send: no further request. Nothing failed to send,
    // so nothing is logged.
    if (args.stop.is_cancelled()) break;
    auto request = listing::counted_request(
        listing::list_objects(args.backend, args.metrics, args.bucket, current_prefix,
                              args.delimiter, token, start_after, args.max_keys),
        requests);
    auto result = co_await std::move(request);
    if (!result) {
      auto failing = listing::send_failure(sender, std::move(result.error()), kTag, "list objects",
                                           args.bucket);
      co_await std::move(failing);
      break;
    }
    UniListObjectsOutput page = std::move(*result);
    const std::string page_prefix = current_prefix;
    // Copied before token moves on below: the item carries the token this page was requested with,
    // not the one for the next page.
    const std::string page_token = token;
    bool prefix_done = false;
    // A truncated page without a token cannot be continued: asking again with the
    // same token would list the same page for ever.
    if (page.is_truncated && !page.next_continuation_token.empty()) {
      token = page.next_continuation_token;
    } else if (delimited) {
      prefix_done = true;
    } else {
      finished = true;
    }
    // A page emptied by this is still sent, so its position and end mark reach the consumer.
    if (args.exclude_key) {
      std::erase_if(page.objects,
                    [&](const UniObject& object) { return object.key == *args.exclude_key; });
    }
    if (delimited) {
      if (args.delimiter_recursive) {
        // Prefixes join at the back, which gives a breadth-first walk: if the first level yields
        // "a/" and "b/", then "a/x/" found under "a/" is listed after "b/".
        for (const auto& common : page.common_prefixes) pending_prefixes.push_back(common.prefix);
      }
      // Without recursion the first prefix done ends the listing. With it, the prefixes of this
      // very page must already be queued, or the walk would end too soon.
      finished = prefix_done && (pending_prefixes.empty() || !args.delimiter_recursive);
    }
    auto batch = page_to_batch(std::move(page.objects), std::move(page.common_prefixes));
    PageParts parts{.objects = {.entries = std::move(batch.first)},
                    .prefixes = std::move(batch.second),
                    .prefix = page_prefix,
                    .token = page_token,
                    .finished = finished};
    if (!delimited) parts.prefixes.reset();
    // Counted before hand_over, which moves the entries out; a page whose send fails is therefore
    // counted too.
    total_count += parts.objects.left();
    if (parts.prefixes) total_count += parts.prefixes->size();

    const bool sent = co_await hand_over(args, sender, parts);
    if (!sent) break;
    if (finished) break;
    if (delimited && prefix_done) {
      // The queue cannot be empty here: with prefix_done set, an empty queue or a non-recursive
      // listing would have set finished and left the loop above.
      current_prefix = std::move(pending_prefixes.front());
      pending_prefixes.pop_front();
      // Token and start_after belong to the prefix just completed; kept, they could skip entries
      // of the next one.
      token.clear();
      start_after.clear();
    }
  }
  platform::log::info(
      metrics::audit_target(),
      "[list_stream] background list finished, bucket: {}, prefix: {}, total "
      "count: {}, request count: {}, request_cost: {} ms, total cost: {} ms, id: {}",
      args.bucket, args.prefix, total_count, requests.count, requests.cost_ms,
      listing::elapsed_ms(started_at), id);
}

}  // namespace kivnativeclient_core::list_stream
