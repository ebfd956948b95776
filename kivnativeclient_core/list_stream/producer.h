// The background producer of a list stream: lists page after page (flat, or
// delimited and breadth first through the common prefixes found), optionally opens
// read streams ahead, and sends the pages through the bounded page queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivnativeclient_core/list_stream/listing_client.h"
#include "kivnativeclient_core/list_stream/page_producer.h"
#include "kivnativeclient_core/list_stream/read_ahead.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"

namespace kivnativeclient_core {

// What the producer sends: the objects of one page, or with read-ahead of one
// part of a page, with the position of the request that listed them.
struct ListPage {
  std::vector<UniObject> objects;
  std::string prefix;
  std::string continuation_token;
  // Absent when the page had none.
  std::optional<std::vector<UniCommonPrefix>> common_prefixes;
  // With read-ahead: one stream per entry of `objects`, in the same order.
  std::optional<std::vector<std::shared_ptr<ReadStream>>> read_streams;
};

using ListItem = listing::PageItem<ListPage>;

namespace list_stream {

// Everything the task owns: copies of the stream's settings and its shares of
// the client, the queue and the stop token.
struct ProducerArgs {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 0;
  std::string continuation_token;
  // What the requests of the first prefix carry as start-after.
  std::string start_after;
  // A key never reported (see choose_start_after).
  std::optional<std::string> exclude_key;
  std::shared_ptr<UniClient> backend;
  std::shared_ptr<MetricsSink> metrics;
  std::optional<ReadAhead> read_ahead;
  // Cancelled when the stream is closed or dropped: ends the task's waits for a
  // read-ahead permit or a read stream opening, and no further request is sent.
  // A request in flight runs to its answer.
  platform::async::CancellationToken stop;
};

// The start-after of the requests and the key to leave out: on the internal
// object store a start-after equal to the prefix and ending in "/" is not sent;
// the folder marker it names is dropped from the pages instead.
struct StartAfter {
  std::string start_after;
  std::optional<std::string> exclude_key;
};
StartAfter choose_start_after(BackendType backend, const std::string& prefix,
                              const std::string& start_after);

// The objects in order, and the common prefixes (absent when there are none).
std::pair<std::vector<UniObject>, std::optional<std::vector<UniCommonPrefix>>> page_to_batch(
    std::vector<UniObject> objects, std::vector<UniCommonPrefix> common_prefixes);

// The task body. Ends after the last page, after a failed request (sent as the
// last item), when a send finds the queue closed (logged at WARN), or when
// `stop` is cancelled between requests or during a read-ahead wait; logs its
// start and its end with counters.
boost::asio::awaitable<void> background_list(ProducerArgs args,
                                             platform::async::Sender<ListItem> sender);

}  // namespace list_stream
}  // namespace kivnativeclient_core
