// What the paged listing producers share whatever their page type: the item
// they queue, sending it, counting a listing request, and handing a page over
// in read-ahead chunks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kivnativeclient_core/list_stream/listing_client.h"
#include "kivnativeclient_core/list_stream/read_ahead.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"

namespace kivnativeclient_core::listing {

// What a producer queues: one page (or one read-ahead part of a page), or the
// error that ended the listing, always the last item.
template <class Page>
struct PageItem {
  bool is_last = false;
  KivResult<Page> result;
};

// "[<tag>] send on closed channel! bucket: {}" at WARN.
void log_send_closed(std::string_view tag, const std::string& bucket);

// False when the send failed: the item is dropped with its read streams. Only a
// send that failed because the queue was closed (the stream closed or dropped)
// is logged; one cut short as the runtime shuts down is not. Items are passed by
// reference: g++ 12 may destroy the temporaries of a co_await expression twice.
template <class Page>
boost::asio::awaitable<bool> send_item(platform::async::Sender<PageItem<Page>>& sender,
                                       PageItem<Page>& item, std::string_view tag,
                                       const std::string& bucket) {
  auto sending = sender.send(std::move(item));
  auto sent = co_await std::move(sending);
  if (sent) co_return true;
  if (sender.is_closed()) log_send_closed(tag, bucket);
  co_return false;
}

void log_request_failure(std::string_view tag, std::string_view what, const std::string& bucket,
                         const KivError& error);

// Logs "[<tag>] <what> in bucket {} failed, {}" at ERROR and queues the error
// as the last item.
template <class Page>
boost::asio::awaitable<void> send_failure(platform::async::Sender<PageItem<Page>>& sender,
                                          KivError error, std::string_view tag,
                                          std::string_view what, const std::string& bucket) {
  log_request_failure(tag, what, bucket, error);
  PageItem<Page> last{true, std::unexpected(std::move(error))};
  auto sending = sender.send(std::move(last));
  auto sent = co_await std::move(sending);
  (void)sent;
}

// The number and the total time of a producer's requests.
struct RequestCounters {
  std::uint32_t count = 0;
  std::uint64_t cost_ms = 0;
};

// Runs one listing request to its answer, counting it. A close of the stream
// does not cut it short: the producer learns of the close at its next send.
template <class Output>
boost::asio::awaitable<KivResult<Output>> counted_request(
    boost::asio::awaitable<KivResult<Output>> request, RequestCounters& counters) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await std::move(request);
  counters.cost_ms += elapsed_ms(start);
  ++counters.count;
  co_return answer;
}

inline boost::asio::awaitable<std::optional<ReadAheadChunk<UniObject>>> open_listed(
    const ReadAhead& read_ahead, std::string bucket, ReadAheadRemaining<UniObject>& remaining,
    platform::async::OwnedPermit first, platform::async::CancellationToken stop) {
  return open_stream_for_listed_object(read_ahead, std::move(bucket), remaining, std::move(first),
                                       std::move(stop));
}
inline boost::asio::awaitable<std::optional<ReadAheadChunk<UniObjectVersion>>> open_listed(
    const ReadAhead& read_ahead, std::string bucket,
    ReadAheadRemaining<UniObjectVersion>& remaining, platform::async::OwnedPermit first,
    platform::async::CancellationToken stop) {
  return open_stream_for_listed_version(read_ahead, std::move(bucket), remaining, std::move(first),
                                        std::move(stop));
}

// Hands `remaining` over in read-ahead chunks, one item per chunk;
// `make_item(chunk, page_done)` builds each item. False when the task must end:
// a send failed, or the stream's close ended a wait for a permit or an opening
// (nothing failed to send then, so nothing is logged).
template <class Page, class Entry, class MakeItem>
boost::asio::awaitable<bool> send_read_ahead_chunks(const ReadAhead& read_ahead,
                                                    platform::async::CancellationToken stop,
                                                    platform::async::Sender<PageItem<Page>>& sender,
                                                    ReadAheadRemaining<Entry>& remaining,
                                                    std::string_view tag, const std::string& bucket,
                                                    MakeItem make_item) {
  while (remaining.left() > 0) {
    auto acquiring = acquire_read_ahead_permit(read_ahead.limiter, stop);
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return false;
    auto opening = open_listed(read_ahead, bucket, remaining, std::move(*permit), stop);
    auto chunk = co_await std::move(opening);
    if (!chunk) co_return false;
    PageItem<Page> item = make_item(std::move(*chunk), remaining.left() == 0);
    const bool sent = co_await send_item(sender, item, tag, bucket);
    if (!sent) co_return false;
  }
  co_return true;
}

}  // namespace kivnativeclient_core::listing
