// The background producer of a list-version stream: lists the versions and delete
// markers under a prefix page after page (breadth first through the common
// prefixes with a recursive delimiter), optionally opens read streams ahead, and
// sends the pages through the bounded queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kivnativeclient_core/list_stream/listing_client.h"
#include "kivnativeclient_core/list_stream/page_producer.h"
#include "kivnativeclient_core/list_stream/read_ahead.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"

namespace kivnativeclient_core {

// One listed page, or with read-ahead one part of a page, with its position.
struct ListVersionPage {
  std::vector<UniObjectVersion> versions;
  std::vector<UniDeleteMarker> delete_markers;
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
  // Absent when the page has none, and always without a delimiter.
  std::optional<std::vector<std::string>> common_prefixes;
  // With read-ahead: one stream per entry of `versions`, in the same order.
  std::optional<std::vector<std::shared_ptr<ReadStream>>> read_streams;
};

using ListVersionItem = listing::PageItem<ListVersionPage>;

namespace list_version_stream {

struct ProducerArgs {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 0;
  std::string key_marker;
  std::string version_id_marker;
  std::shared_ptr<UniClient> backend;
  std::shared_ptr<MetricsSink> metrics;
  std::optional<ReadAhead> read_ahead;
  // Cancelled when the stream is closed or dropped: ends the task's waits for a
  // read-ahead permit or a read stream opening, and no further request is sent.
  // A request in flight runs to its answer.
  platform::async::CancellationToken stop;
};

// The versions and delete markers in service order, and the common prefixes'
// texts (absent when there are none).
std::tuple<std::vector<UniObjectVersion>, std::vector<UniDeleteMarker>,
           std::optional<std::vector<std::string>>>
page_to_batch(std::vector<UniObjectVersion> versions, std::vector<UniDeleteMarker> delete_markers,
              std::vector<UniCommonPrefix> common_prefixes);

// The task body; everything it reports goes through the queue and the log.
boost::asio::awaitable<void> background_list(ProducerArgs args,
                                             platform::async::Sender<ListVersionItem> sender);

}  // namespace list_version_stream
}  // namespace kivnativeclient_core
