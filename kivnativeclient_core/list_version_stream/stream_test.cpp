/*
 * Runs ListVersionStream against a fake backend that records each call and can fail or hold one.
 * The fixture opens streams on bucket "b" through its own runtime and keeps them, so that teardown
 * can close them. The tests call the blocking entries from threads outside that runtime. Because
 * the producer lists ahead of the reader, a test checks a request count once the listing has ended
 * or the producer is held up, by a full queue, a missing permit or a gate.
 */
#include "kivnativeclient_core/list_version_stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kivnativeclient_core/list_stream/fake_read_ahead_opener.h"
#include "kivnativeclient_core/testing/eventually.h"
#include "kivnativeclient_core/testing/fake_uni_client.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using test_support::eventually;
using test_support::FakeReadAheadOpener;
using test_support::FakeUniClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Upper bound for waits that should end early; running into it means a failure, so its length does
// not slow a passing run.
constexpr auto kPatience = std::chrono::seconds(10);

// The whole message, compared for equality in one test and searched for in another; its tail names
// the fixture's bucket, so the two must change together.
constexpr std::string_view kSendClosed = "[list_version_stream] send on closed channel! bucket: b";

// Counts records, not occurrences: a message holding the needle twice adds one.
int count_of(const platform::log::CaptureSink& sink, std::string_view needle) {
  int count = 0;
  for (const auto& record : sink.records()) {
    if (record.message.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// "key@version" for versions, "key@version!" for delete markers.
std::vector<std::string> entries_of(const ListVersionBatch& batch) {
  // Versions come first and delete markers after them, whatever their order in the listing: a
  // marker of "a" stands behind a version of "b".
  std::vector<std::string> out;
  for (const auto& v : batch.versions) out.push_back(v.key + "@" + v.version_id);
  for (const auto& m : batch.delete_markers) out.push_back(m.key + "@" + m.version_id + "!");
  return out;
}

// Members are destroyed in reverse order, so the streams let go of their shares before the opener,
// the backend and the runtime do. A new member that streams depend on belongs above `streams_`.
class ListVersionStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_->add_bucket("b", orv_kiv_sdk::BucketType::Fns, true); }
  // Close waits for the producer's end, so none is left listing when the members go. Streams a
  // test has closed itself are no problem, since a second close does nothing.
  void TearDown() override {
    for (auto& stream : streams_) stream->close();
  }

  // The key's earlier versions stay listed beside the new delete marker, and the tests count on
  // both. The assertion leaves only this helper, not the calling test.
  void remove(std::string key) {
    auto deleted = runtime_->block_on(
        fake_->delete_object("b", std::move(key), std::nullopt, std::nullopt, false));
    ASSERT_TRUE(deleted.has_value());
  }

  // Overwrites any bucket in `args`. The stream gets the opener held at this moment, so a test
  // that wants another one must replace `opener_` before calling.
  std::shared_ptr<ListVersionStream> open(ListVersionStreamArgs args) {
    args.bucket = "b";
    auto stream = ListVersionStream::create(
        ListingClient{.runtime = runtime_, .backend = fake_, .read_ahead = opener_},
        std::move(args));
    EXPECT_TRUE(stream.has_value());
    streams_.push_back(*stream);
    return *stream;
  }

  // For listings expected to succeed: an error stops the loop like the end does, but also fails
  // the test. The batches taken before it are still returned.
  std::vector<ListVersionBatch> drain(ListVersionStream& stream) {
    std::vector<ListVersionBatch> out;
    for (;;) {
      auto next = stream.next_batch();
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) return out;
      out.push_back(std::move(**next));
    }
  }

  std::shared_ptr<platform::async::Runtime> runtime_ = std::make_shared<platform::async::Runtime>(
      platform::async::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<FakeUniClient> fake_ = std::make_shared<FakeUniClient>();
  std::shared_ptr<FakeReadAheadOpener> opener_ = std::make_shared<FakeReadAheadOpener>();
  std::vector<std::shared_ptr<ListVersionStream>> streams_;
};

// Two versions of k1, one of k2 and k2's delete marker make four entries, hence two full pages at
// two entries each.
TEST_F(ListVersionStreamTest, PagesWithMarkersAndReportsThePositionOfEachBatch) {
  fake_->put("b", "k1", "one");
  fake_->put("b", "k1", "two");
  fake_->put("b", "k2", "x");
  remove("k2");
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto stream = open({.max_keys = 2});
  // Opening alone starts no producer, so there is no position yet, which differs from the empty
  // marker reported with the first batch.
  EXPECT_EQ(stream->current_key_marker().value(), std::nullopt);

  std::vector<std::vector<std::string>> pages;
  std::vector<std::pair<std::string, std::string>> markers;
  for (;;) {
    auto next = stream->next_batch();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    pages.push_back(entries_of(**next));
    // Read right after taking the batch, since the next call to next_batch moves the position on.
    markers.emplace_back(stream->current_key_marker().value().value(),
                         stream->current_version_id_marker().value().value());
    EXPECT_EQ(stream->current_prefix().value(), "");
  }
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].size(), 2u);
  EXPECT_EQ(pages[1].size(), 2u);
  const auto calls = fake_->calls("list_versions");
  ASSERT_EQ(calls.size(), 2u);
  // Batch i must report the markers of request i. The producer may already have sent the second
  // request while the first batch is being read, so a position taken from the producer instead of
  // the batch would show up here.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(markers[i].first, calls[i].args.at("key_marker"));
    EXPECT_EQ(markers[i].second, calls[i].args.at("version_id_marker"));
  }
  EXPECT_EQ(markers[0], (std::pair<std::string, std::string>{"", ""}));
  // Both versions of k1 fill the first page, so the second is requested from k1 on.
  EXPECT_EQ(markers[1].first, "k1");
  // The end repeats on later calls and leaves the position at the last batch.
  EXPECT_EQ(stream->next_batch().value(), std::nullopt);
  EXPECT_EQ(stream->current_key_marker().value(), "k1");
  stream->close();
  // Checked after close, which returns only once the producer has ended and so has written its
  // totals.
  EXPECT_TRUE(capture.sink().contains("total count: 4, request count: 2"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
}

// Finding nothing still costs a request, and its empty page is delivered as a batch. Without a
// delimiter the common prefixes are absent, not an empty list.
TEST_F(ListVersionStreamTest, EmptyPrefixYieldsOneEmptyBatchThenTheEnd) {
  auto stream = open({.prefix = "none/"});
  auto batches = drain(*stream);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(entries_of(batches[0]), IsEmpty());
  EXPECT_EQ(batches[0].common_prefixes, std::nullopt);
}

// Listing "a/" finds "a/x/" and "a/y/"; listing "a/x/" then finds "a/x/p/", which queues behind
// "a/y/". Going depth first would swap the last two.
TEST_F(ListVersionStreamTest, RecursiveDelimiterListsFoundPrefixesBreadthFirst) {
  for (const char* key : {"a/1", "a/x/2", "a/y/3", "a/x/p/4"}) fake_->put("b", key, "d");
  auto stream = open({.prefix = "a/", .delimiter = "/", .delimiter_recursive = true});
  std::vector<std::string> prefixes;
  std::vector<std::string> keys;
  for (;;) {
    auto next = stream->next_batch();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    prefixes.push_back(stream->current_prefix().value().value());
    for (const auto& v : (*next)->versions) keys.push_back(v.key);
    if (prefixes.size() == 1) {
      EXPECT_EQ((*next)->common_prefixes, (std::vector<std::string>{"a/x/", "a/y/"}));
    }
  }
  EXPECT_THAT(prefixes, ElementsAre("a/", "a/x/", "a/y/", "a/x/p/"));
  EXPECT_THAT(keys, ElementsAre("a/1", "a/x/2", "a/y/3", "a/x/p/4"));
  // Each prefix starts from its own beginning; a key marker carried over from the prefix before
  // could skip entries.
  for (const auto& call : fake_->calls("list_versions")) {
    EXPECT_EQ(call.args.at("key_marker"), "");
  }
}

// With one key per page, the second request is the one that fails, after a good first batch.
TEST_F(ListVersionStreamTest, ListingErrorRepeatsForEveryLaterCall) {
  fake_->put("b", "k1", "one");
  fake_->put("b", "k2", "two");
  fake_->fail("list_versions", KivError::client_error("boom"), 2);
  auto stream = open({.max_keys = 1});
  ASSERT_TRUE(stream->next_batch().value().has_value());
  for (int i = 0; i < 3; ++i) {
    auto next = stream->next_batch();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().format_message(), "message: boom");
  }
  // The failed request is not repeated: the three failing calls all get the stored error.
  EXPECT_EQ(fake_->call_count("list_versions"), 2);
}

// The first next_batch would normally start the producer. Once closed it must not, and the error
// differs from the one a stream closed while running gives.
TEST_F(ListVersionStreamTest, CloseBeforeStartRefusesBatchesAndSendsNothing) {
  auto stream = open({});
  stream->close();
  stream->close();
  auto next = stream->next_batch();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().format_message(), "message: ListVersionStream is closed");
  EXPECT_EQ(stream->current_prefix().value(), std::nullopt);
  EXPECT_EQ(fake_->call_count("list_versions"), 0);
}

TEST_F(ListVersionStreamTest, CloseWhileRunningDeliversQueuedBatchesThenNoNextPageOnce) {
  // Ten pages, far more than the three the producer can get through here, so it cannot finish
  // before close.
  for (int i = 0; i < 10; ++i) fake_->put("b", "k" + std::to_string(i), "x");
  // Capturing from Warn up keeps lower records, such as the producer's finishing line, out of the
  // exact count below.
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  auto stream = open({.max_keys = 1, .options = {.list_background_buffer_count = 1}});
  ASSERT_TRUE(stream->next_batch().value().has_value());
  // One taken, one queued, one waiting to be sent.
  ASSERT_TRUE(eventually([&] { return fake_->call_count("list_versions") == 3; }));
  // k0 is taken, k1 queued and k2 held by the waiting producer: close drops k2 but leaves k1 to be
  // received.
  stream->close();
  // The producer waiting to send found the queue closed, before close returned.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_EQ(capture.sink().records()[0].level, platform::log::Level::Warn);
  EXPECT_EQ(capture.sink().records()[0].message, kSendClosed);
  auto queued = stream->next_batch();
  ASSERT_TRUE(queued.has_value() && queued->has_value());
  EXPECT_EQ((*queued)->versions.front().key, "k1");
  // The cut-off listing is reported as an error once; after that the stream simply reads as ended.
  auto gone = stream->next_batch();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().format_message(), "message: no next page error");
  EXPECT_EQ(stream->next_batch().value(), std::nullopt);
  EXPECT_EQ(fake_->call_count("list_versions"), 3);
}

// Calls create directly because the fixture's open expects success.
TEST_F(ListVersionStreamTest, NegativeBufferCountIsRefused) {
  auto stream = ListVersionStream::create(
      ListingClient{.runtime = runtime_, .backend = fake_},
      ListVersionStreamArgs{.bucket = "b", .options = {.list_background_buffer_count = -5}});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().format_message(),
            "message: listBackgroundBufferCount must be non-negative");
}

// Six versions, m's older one included, and one delete marker fit in a single page, which is split
// into chunks of at most two versions. The last batch is therefore also the last chunk.
TEST_F(ListVersionStreamTest, ReadAheadChunksCarryVersionIdsAndOnlyTheLastChunkCarriesMarkers) {
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) fake_->put("b", key, "data");
  fake_->put("b", "m", "gone");
  remove("m");
  auto stream = open({.options = {.read_ahead_limit = 2, .read_ahead_stream_flag = true}});
  auto batches = drain(*stream);
  std::vector<std::string> keys;
  std::size_t markers = 0;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const auto& batch = batches[i];
    ASSERT_TRUE(batch.read_streams.has_value());
    // Streams pair with versions by index, so the sizes must agree before the records are
    // compared.
    ASSERT_EQ(batch.read_streams->size(), batch.versions.size());
    EXPECT_LE(batch.versions.size(), 2u);
    for (std::size_t j = 0; j < batch.versions.size(); ++j) {
      auto record = opener_->record_of((*batch.read_streams)[j]);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->target.key, batch.versions[j].key);
      EXPECT_EQ(record->target.version_id, batch.versions[j].version_id);
      EXPECT_EQ(record->target.options.chunk_size, std::nullopt);
      EXPECT_TRUE(record->target.options.stream_flag);
      keys.push_back(batch.versions[j].key);
    }
    if (i + 1 < batches.size()) {
      EXPECT_THAT(batch.delete_markers, IsEmpty());
    }
    // Summed over all batches, so a marker lost in the split is noticed as well.
    markers += batch.delete_markers.size();
  }
  EXPECT_THAT(keys, ElementsAre("k1", "k2", "k3", "k4", "k5", "m"));
  EXPECT_EQ(markers, 1u);
}

// Close ends the producer's wait for the permit that the first batch's stream
// holds; nothing failed to send, so no send line is logged.
TEST_F(ListVersionStreamTest, CloseEndsAProducerWaitingForAReadAheadPermit) {
  // Must precede open, which hands the current opener to the stream.
  opener_ = std::make_shared<FakeReadAheadOpener>(/*hold_permits=*/true);
  for (const char* key : {"k1", "k2", "k3"}) fake_->put("b", key, "data");
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  // A limit of one makes chunks of one version: k1's stream keeps the permit and the producer
  // stops before k2.
  auto stream = open({.options = {.read_ahead_limit = 1}});
  auto first = stream->next_batch();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->versions.size(), 1u);
  // Closing on another thread lets the test put a time limit on the wait.
  auto closing = std::async(std::launch::async, [stream] { stream->close(); });
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(capture.sink().contains("background list finished"));
  EXPECT_FALSE(capture.sink().contains("send on closed channel"));
  // Only k1 was opened; the ended wait did not go on to open k2.
  EXPECT_EQ(opener_->opened().size(), 1u);
}

// A listing request held in the backend: the waiting batch request ends at
// once, close only after the request's page met the closed queue and the
// producer ended.
TEST_F(ListVersionStreamTest, CloseWaitsForARequestInFlightAndTheProducersEnd) {
  fake_->put("b", "k1", "x");
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  auto gate = fake_->gate("list_versions");
  auto stream = open({});
  auto waiting = std::async(std::launch::async, [stream] { return stream->next_batch(); });
  // Close must come after the request has arrived. Earlier, it could find the producer not yet
  // started, and next_batch would be refused without sending anything.
  ASSERT_TRUE(gate->wait_for_arrivals(1, kPatience));
  auto closing = std::async(std::launch::async, [stream] { stream->close(); });
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().format_message(), "message: no next page error");
  // A zero wait only polls: with the gate still shut, close must not have returned.
  EXPECT_NE(closing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(capture.sink().contains("background list finished"));
  gate->open();
  ASSERT_EQ(closing.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(count_of(capture.sink(), kSendClosed), 1);
  EXPECT_TRUE(capture.sink().contains("background list finished"));
  // The request was left to finish, not cancelled.
  EXPECT_EQ(fake_->cancelled_calls(), 0);
  EXPECT_EQ(fake_->call_count("list_versions"), 1);
}

// A page of delete markers alone carries no version to open. Without a
// delimiter it still takes its turn of the read-ahead limiter; with one it goes
// out at once.
TEST_F(ListVersionStreamTest, APageOfOnlyDeleteMarkersWaitsForAPermitOnlyWithoutDelimiter) {
  // Both rounds share one backend, so each has its own key prefix and counts requests from its own
  // start.
  for (const bool delimited : {false, true}) {
    SCOPED_TRACE(delimited ? "delimiter" : "no delimiter");
    const std::string prefix = delimited ? "d/" : "n/";
    // A new opener for each round, so that a permit held in the first cannot block the second.
    opener_ = std::make_shared<FakeReadAheadOpener>(/*hold_permits=*/true);
    fake_->put("b", prefix + "a", "data");
    fake_->put("b", prefix + "m", "gone");
    remove(prefix + "m");
    // Pages of one entry: a's version, then m's delete marker, then m's version.
    auto stream = open({.prefix = prefix,
                        .delimiter = delimited ? "/" : "",
                        .max_keys = 1,
                        .options = {.read_ahead_limit = 1}});
    const auto requests_before = fake_->call_count("list_versions");
    auto first = stream->next_batch();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->versions.size(), 1u);
    // The stream of a's version holds the only permit.
    if (delimited) {
      // Must complete although a's stream still holds the permit.
      auto second = std::async(std::launch::async, [stream] { return stream->next_batch(); });
      ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
      auto markers = second.get();
      ASSERT_TRUE(markers.has_value() && markers->has_value());
      EXPECT_THAT(entries_of(**markers), ElementsAre(::testing::StartsWith(prefix + "m@")));
    } else {
      // Two requests, for a's page and the marker's page, show that the producer has reached the
      // marker page.
      ASSERT_TRUE(
          eventually([&] { return fake_->call_count("list_versions") == requests_before + 2; }));
      // Waiting for the permit, it has sent nothing; close ends that wait.
      stream->close();
      auto gone = stream->next_batch();
      ASSERT_FALSE(gone.has_value());
      EXPECT_EQ(gone.error().format_message(), "message: no next page error");
    }
    // Just a's version was opened in either round: a marker page has nothing to open.
    EXPECT_EQ(opener_->opened().size(), 1u);
    opener_->finish_fetches();
  }
}

}  // namespace
}  // namespace kivnativeclient_core
