// The listing streams through the core client against a running public-cloud
// emulator, beside listObjects paged by hand through the same client: what a
// stream adds on top of its pages (the producer task, the page queue, the
// hand-off to the calling thread), without the Java maps. Fills the bucket
// first when asked. Prints "name value" lines: wall and process CPU in
// milliseconds summed over the rounds, and items per pass.
// usage: listing_stream_bench ENDPOINT REGION AK SK BUCKET OBJECTS FOLDERS ROUNDS WAYS [fill]
//   WAYS: comma-separated of by_hand, folders_by_hand, list, version, walk
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/transfer_support.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "kivnativeclient_core/list_version_stream/stream.h"
#include "kivnativeclient_core/walk_stream.h"
#include "platform/bytes/bytes.h"

namespace core = kivnativeclient_core;

namespace {

// Both hand-paged passes and all three streams take this page size, so a difference between them
// comes from the way of listing and not from the number of requests a larger or smaller page would
// cause.
constexpr std::int64_t kPage = 1000;

// Sixteen threads split the objects by stride: writer t puts t, t + 16, t + 32 and so on, so no
// two writers share an index and no counter is needed. `folders` must not be 0 when there are
// objects, as it is the divisor in the key.
bool fill(core::KivClient& client, const std::string& bucket, int objects, int folders) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  constexpr int kWriters = 16;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < objects && !failed; i += kWriters) {
        // Objects go round the folders in turn: with 5 folders, i = 17 gives d00002/o0000017.
        auto put = client.put_object(bucket, fmt::format("d{:05}/o{:07}", i % folders, i),
                                     platform::bytes::Bytes::copy_of(std::string_view("x")), 1, {}, std::nullopt);
        // The other writers see the flag before their next put and stop; puts already under way
        // still finish.
        if (!put) failed = true;
      }
    });
  }
  // The writers hold references to `failed` and the parameters, so they must end before this
  // function returns, and the flag is final only after the joins.
  for (auto& writer : writers) writer.join();
  return !failed;
}

// Returns the object count, or -1 on a failed request, which keeps a failure apart from the 0 of
// an empty bucket.
std::int64_t by_hand(core::KivClient& client, const std::string& bucket) {
  std::int64_t n = 0;
  std::string token;
  for (;;) {
    auto page = client.list_objects(bucket, "", kPage, "", token, "", true);
    if (!page) return -1;
    n += static_cast<std::int64_t>(page->objects.size());
    if (!page->is_truncated) return n;
    token = page->next_continuation_token;
  }
}

// The walk's requests sent by hand: the root with delimiter "/", then each
// folder found, breadth first.
std::int64_t folders_by_hand(core::KivClient& client, const std::string& bucket) {
  std::int64_t n = 0;
  // The root is the empty prefix; seeding the queue with it makes the loop run at least once.
  std::deque<std::string> pending{""};
  while (!pending.empty()) {
    // The string is moved out first because pop_front destroys the element.
    const std::string prefix = std::move(pending.front());
    pending.pop_front();
    // A token continues the listing of one prefix, so each folder starts again with an empty one.
    std::string token;
    for (;;) {
      auto page = client.list_objects(bucket, prefix, kPage, "/", token, "", true);
      if (!page) return -1;
      n += static_cast<std::int64_t>(page->objects.size());
      // Prefixes are queued but not counted. Ten filled objects in 3 folders take four requests:
      // the root adds 0 objects and 3 prefixes, then the folders add 4, 3 and 3.
      for (auto& common : page->common_prefixes) pending.push_back(std::move(common.prefix));
      // A truncated page without a token also ends the folder, since an empty token would ask for
      // the first page again.
      if (!page->is_truncated || page->next_continuation_token.empty()) break;
      token = page->next_continuation_token;
    }
  }
  return n;
}

// Takes a stream's batches to the end, counting what `count` finds in each.
template <class Stream, class Count>
std::int64_t drain(KivResult<std::shared_ptr<Stream>> stream, Count count) {
  if (!stream) return -1;
  std::int64_t n = 0;
  for (;;) {
    auto batch = (*stream)->next_batch();
    if (!batch) return -1;
    // An empty result without an error marks the end of the stream; a batch that merely counts 0
    // items keeps the loop going.
    if (!*batch) break;
    n += count(**batch);
  }
  (*stream)->close();
  return n;
}

std::int64_t list(core::KivClient& client, const std::string& bucket) {
  return drain(client.open_list_stream(bucket, "", kPage, "", false, "", "", {}),
               [](const core::ListBatch& b) { return static_cast<std::int64_t>(b.objects.size()); });
}

std::int64_t version(core::KivClient& client, const std::string& bucket) {
  return drain(client.open_list_version_stream(bucket, "", kPage, "", false, "", "", {}),
               [](const core::ListVersionBatch& b) {
                 // Delete markers count as items too, so this total may differ from that of `list`
                 // on the same bucket; main compares a way only with itself.
                 return static_cast<std::int64_t>(b.versions.size() + b.delete_markers.size());
               });
}

std::int64_t walk(core::KivClient& client, const std::string& bucket) {
  return drain(client.open_walk_stream(bucket, "", kPage, false, 0),
               [](const core::WalkBatch& b) { return static_cast<std::int64_t>(b.objects.size()); });
}

// The parts are views into `text`, which must outlive them. "list,walk" gives "list" (0 to 4),
// then "walk" (5 to 9), and `at` = 10 ends the loop.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  // With <= a trailing comma, or an empty text, yields one last empty part, which matches no way.
  for (std::size_t at = 0; at <= text.size();) {
    // find gives npos after the last comma; min turns that into the end of the text.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10 && argc != 11) {
    fmt::print(stderr,
               "usage: listing_stream_bench ENDPOINT REGION AK SK BUCKET OBJECTS FOLDERS ROUNDS "
               "WAYS [fill]\n");
    return 2;
  }
  const std::string bucket = argv[5];
  const int objects = std::atoi(argv[6]);
  const int folders = std::atoi(argv[7]);
  const int rounds = std::atoi(argv[8]);
  const std::string_view ways = argv[9];
  // Any other word in this place is accepted and leaves the bucket as it is.
  const bool fill_first = argc == 11 && std::string_view(argv[10]) == "fill";

  core::KivClientConfig config;
  config.backend_type = core::BackendType::OrvaneKiv;
  config.auth = core::AccessKeyAuth{argv[3], argv[4], ""};
  config.service_domain = core::EndpointDomain{.endpoint = argv[1], .region = argv[2]};
  config.connection_options = core::ConnectionOptions{.connect_timeout_ms = 2000,
                                                      .request_timeout_ms = 30000,
                                                      .max_connections = 10000,
                                                      .idle_connection_time_ms = 60000};
  auto client = core::KivClient::create(std::move(config));
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().format_message());
    return 1;
  }
  if (fill_first && !fill(**client, bucket, objects, folders)) {
    fmt::print(stderr, "fill failed\n");
    return 1;
  }
  struct Way {
    std::string_view name;
    std::function<std::int64_t(core::KivClient&, const std::string&)> pass;
  };
  // The table sets the order of the runs, whatever the order in WAYS; a name in WAYS that is not
  // here is passed over without a message.
  const Way all[] = {{"by_hand", by_hand},
                     {"folders_by_hand", folders_by_hand},
                     {"list", list}, {"version", version}, {"walk", walk}};
  for (const auto& way : all) {
    if (!std::ranges::any_of(split(ways), [&](std::string_view w) { return w == way.name; }))
      continue;
    // The count of this untimed pass is what every timed round must reach, so the bucket must not
    // change during the run.
    const std::int64_t items = way.pass(**client, bucket);  // warm-up
    if (items < 0) {
      fmt::print(stderr, "{} failed\n", way.name);
      return 1;
    }
    const double cpu_before = bench::cpu_seconds();
    const auto started = bench::Clock::now();
    for (int round = 0; round < rounds; ++round) {
      // A round that fails returns -1, which can't equal `items`, so it ends here with this
      // message too.
      if (way.pass(**client, bucket) != items) {
        fmt::print(stderr, "{} listed a different count\n", way.name);
        return 1;
      }
    }
    const double wall = bench::seconds_since(started);
    const double cpu = bench::cpu_seconds() - cpu_before;
    // Wall and CPU are totals of all rounds; only the last figure is divided. With 0.5 CPU s,
    // 10000 items and 5 rounds it is 0.5e9 / 50000 = 10000 ns per item.
    fmt::print("{}_items {}\n{}_wall_ms {:.3f}\n{}_cpu_ms {:.3f}\n{}_cpu_ns_per_item {:.0f}\n",
               way.name, items, way.name, wall * 1e3, way.name, cpu * 1e3, way.name,
               cpu * 1e9 / static_cast<double>(items * rounds));
  }
  (*client)->close();
  return 0;
}
